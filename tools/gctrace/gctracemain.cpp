// gctracemain.cpp - the gctrace executable.
#include "gctrace.h"

int main(int argc, char** argv) { return gctrace_main(argc, argv); }
