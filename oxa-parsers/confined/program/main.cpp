// The confined reader process of oxa-tarnwell; started by the program only.
#include "oxa/parsers/confined/reader_program.hpp"

int main(int argc, char** argv) { return oxa::parsers::confined::run_reader_host(argc, argv); }
