// allocfault_main.cpp - linepair with the counting malloc family of allocfault.cpp, for the
// sweep that refuses each allocation of a run in turn.
#include "allocfault.h"
#include "linepair.h"

int main(int argc, char** argv) {
  allocfault::markmain();
  linepair_main(argc, argv);
}
