#include "util.h"


// ==== section GROWABLE-BUFFER-DATA-SINKS-FILE-HELPERS (begin) ====

// ==== section GROWABLE-BUFFER-DATA-SINKS-FILE-HELPERS (end) ====



// ==== section RECORD-TABLES (begin) ====

// ==== section RECORD-TABLES (end) ====



// ==== section LOG-REDIRECTION (begin) ====

// ==== section LOG-REDIRECTION (end) ====


