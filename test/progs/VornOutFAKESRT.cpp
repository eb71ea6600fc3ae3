// Input or output stand-in; see standin.h.
#include "standin.h"

int main(int, char **argv){return StandIn::run(argv);}
