// main.cpp - the linepair executable.
#include "app/linepair.h"

int main(int argc, char** argv) { return linepair_main(argc, argv); }
