#include "cache_program.h"

int main(int argc, char **argv){return cacheUtilityMain(argc, argv);}
