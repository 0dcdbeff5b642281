// The OBJ text, then the material library its "mtllib f.mtl" names.
#include "fuzz_target.hpp"
#include "oxa/parsers/obj/obj_parser.hpp"

OXA_FUZZ_TARGET(obj) {
  oxa::fuzz::write_files({"f.obj", "f.mtl"}, input);
  oxa::fuzz::run_reader(oxa::parsers::ObjParser{}, "f.obj");
}
