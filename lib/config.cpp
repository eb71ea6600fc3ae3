#include "config.h"


// ==== section OPTIONS-RUNNING-STATE (begin) ====

// ==== section OPTIONS-RUNNING-STATE (end) ====



// ==== section SUITE-ENVIRONMENT (begin) ====

// ==== section SUITE-ENVIRONMENT (end) ====


