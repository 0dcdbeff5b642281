// Read once as a TIN and once as lines: the two ask different entities.
#include "fuzz_target.hpp"
#include "oxa/parsers/ifc/ifc_parser.hpp"

OXA_FUZZ_TARGET(ifc) {
  namespace ifc = oxa::parsers::ifc;
  oxa::fuzz::write_file("f.ifc", input);
  oxa::fuzz::run_reader(ifc::IfcParser({}, oxa::parsers::GeometryType::Tin), "f.ifc");
  oxa::fuzz::run_reader(ifc::IfcParser({}, oxa::parsers::GeometryType::MultiLine), "f.ifc");
}
