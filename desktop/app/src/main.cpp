// quorrel: the desktop program (see qor/desktop/app/entry.hpp).
#include "qor/desktop/app/entry.hpp"

int main(int argc, char** argv) { return qor_desktop::main(argc, argv); }
