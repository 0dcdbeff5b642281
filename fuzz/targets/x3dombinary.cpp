// The coordinate buffer, the index buffer, then the colour buffer.
#include "fuzz_target.hpp"
#include "oxa/parsers/x3dombinary/x3dom_binary_parser.hpp"

OXA_FUZZ_TARGET(x3dombinary) {
  oxa::fuzz::write_files({"f.coord", "f.indexes", "f.color_intern"}, input);
  oxa::parsers::X3domBinaryParser reader = oxa::parsers::default_x3dom_buffer_names();
  oxa::fuzz::run_reader(reader, "f.coord");
  reader.u16_indices = true;
  oxa::fuzz::run_reader(reader, "f.coord");
}
