// gctracemain.cpp - the gctrace executable.
#include "app/gctrace.h"

int main(int argc, char** argv) { return gctrace_main(argc, argv); }
