// aecagc-run: runs a recording through the echo canceller and the gain controller offline.
#include <stdio.h>

#include "aecagc_run.h"

int main(int argc, char **argv) { return aecagc_run(argc, argv, stdout, stderr); }
