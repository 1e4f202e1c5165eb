// main.cpp - the linepair executable.
#include "linepair.h"

int main(int argc, char** argv) { linepair_main(argc, argv); }
