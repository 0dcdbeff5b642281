// The OBJ library on its own: the OBJ text, then the text of every
// material library it names.
#include "fuzz_target.hpp"
#include "obj_loader/obj_loader.hpp"

OXA_FUZZ_TARGET(obj_loader) {
  const auto parts = oxa::fuzz::split_files(input, 2);
  const std::string library(oxa::fuzz::text_of(parts[1]));
  (void)obj_loader::load_obj(oxa::fuzz::text_of(parts[0]), obj_loader::ObjLoadOptions{},
                             [&](std::string_view) -> std::expected<std::string, obj_loader::ObjLoadError> {
                               return library;
                             });
  (void)obj_loader::load_mtl(library);
}
