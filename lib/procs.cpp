#include "procs.h"


// ==== section CHILD-PROCESSES (begin) ====

// ==== section CHILD-PROCESSES (end) ====



// ==== section OUTPUT-CAPTURE-SHUTDOWN (begin) ====

// ==== section OUTPUT-CAPTURE-SHUTDOWN (end) ====


