/*
 * Declares four command-line options, parses the arguments against them and exits: with status 1
 * when parsing reports failure, otherwise with 0 after logging one message.
 */
#include "lib/config.h"
#include "lib/defines.h"

int main(int argc, char **argv){
  // A program can be started with an empty argument list, where argv[0] is null, so a fixed name
  // stands in.
  Util::Config conf(argc > 0 ? argv[0] : "VornUtilCache");
  conf.declareOption("bytes", "{\"short\":\"b\",\"long\":\"bytes\",\"arg\":\"integer\",\"default\":0,"
                              "\"help\":\"Size in bytes.\"}");
  conf.declareOption("percent", "{\"short\":\"P\",\"long\":\"percent\",\"arg\":\"integer\",\"default\":0,"
                                "\"help\":\"Size in percent.\"}");
  conf.declareOption("path", "{\"short\":\"p\",\"long\":\"path\",\"arg\":\"string\",\"default\":\"\","
                             "\"help\":\"Cache directory.\"}");
  conf.declareOption("stream", "{\"short\":\"s\",\"long\":\"stream\",\"arg\":\"string\",\"default\":\"\","
                               "\"help\":\"Wipe this stream from the cache and exit.\"}");
  if (!conf.readCommandLine(argc, argv)){return 1;}
  INFO_MSG("Options read; the cache maintainer is not built yet");
  return 0;
}
