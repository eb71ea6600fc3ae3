// Prints the authorization header that fresh parsers build, one line per
// parser, in a process of its own (the Digest nonce count starts at 0).
// Arguments: user password challenge method url cnonce [parsers]; cnonce "-"
// keeps each parser's own.
#include "lib/http_parser.h"
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv){
  if (argc < 7){
    fprintf(stderr, "usage: %s user password challenge method url cnonce [parsers]\n", argv[0]);
    return 1;
  }
  int parsers = argc > 7 ? atoi(argv[7]) : 1;
  for (int i = 0; i < parsers; ++i){
    HTTP::Parser p;
    p.method = argv[4];
    p.url = argv[5];
    if (std::string(argv[6]) != "-"){p.clientNonce = argv[6];}
    p.buildAuthorization(argv[1], argv[2], argv[3], "Authorization");
    printf("%s\n", p.GetHeader("Authorization").c_str());
  }
  return 0;
}
