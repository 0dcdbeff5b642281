/*
 * Builds small grid files for tests in two steps: a layout is made in memory, changed at will by a
 * test, then written through the netCDF C API. The writer defines dimensions, variables and
 * attributes first, leaves define mode, and then puts the values, keeping the variable ids in the
 * layout's order. Values pass through as doubles and are converted to the stored type by netCDF-C.
 * One grid with a single large chunk is written directly, as floats and without a layout.
 */
#include "grid_files.hpp"

#include <netcdf.h>

#include <map>

#include "oxa/helper/netcdf.hpp"

namespace oxa::parsers::netcdf::fixtures {

// The pointer goes into `vars`, so adding or erasing variables can invalidate it. An unknown name
// gives nullptr, and the first of two equal names wins.
Var* GridLayout::var(const std::string& name) {
  for (Var& v : vars)
    if (v.name == name) return &v;
  return nullptr;
}

namespace {

// Writes text by its first string (none gives an attribute of length 0), strings as a list, and
// other types from doubles. A number that does not fit `a.type` comes back as a netCDF-C error
// status.
int put_attr(int nc, int var, const Attr& a) {
  if (a.type == NC_CHAR) {
    const std::string& t = a.texts.empty() ? std::string() : a.texts.front();
    return nc_put_att_text(nc, var, a.name.c_str(), t.size(), t.data());
  }
  if (a.type == NC_STRING) {
    std::vector<const char*> p;
    for (const auto& t : a.texts) p.push_back(t.c_str());
    return nc_put_att_string(nc, var, a.name.c_str(), p.size(), p.data());
  }
  return nc_put_att_double(nc, var, a.name.c_str(), a.type, a.numbers.size(), a.numbers.data());
}

}  // namespace

std::optional<std::string> write_netcdf(const std::filesystem::path& path, const GridLayout& layout) {
  // Held until return, since netCDF-C is not thread-safe.
  helper::netcdf::Lock lock;
  int nc = 0;
  const int mode = NC_CLOBBER | (layout.form == Form::Netcdf4 ? NC_NETCDF4 : 0);
  int s = nc_create(path.c_str(), mode, &nc);
  // For errors while the file is open: closes it, then returns the text of the first error, not of
  // the close. A failed nc_create leaves no id to close, so it does not go through here.
  auto failed = [&](int status) -> std::optional<std::string> {
    nc_close(nc);
    return std::string(nc_strerror(status));
  };
  if (s != NC_NOERR) return std::string(nc_strerror(s));
  std::map<std::string, int> dim_ids;
  for (const auto& [name, length] : layout.dims) {
    int id = 0;
    if ((s = nc_def_dim(nc, name.c_str(), length, &id)) != NC_NOERR) return failed(s);
    dim_ids[name] = id;
  }
  std::vector<int> var_ids;
  for (const Var& v : layout.vars) {
    std::vector<int> dims;
    // A variable may name only dimensions listed in `layout.dims`; `at` throws for others.
    for (const auto& d : v.dims) dims.push_back(dim_ids.at(d));
    int type = v.type;
    // The element type is wrapped in a new type named after the variable, such as "ragged_t", and
    // the variable is defined with that type's id instead.
    if (v.variable_length) {
      if ((s = nc_def_vlen(nc, (v.name + "_t").c_str(), v.type, &type)) != NC_NOERR) return failed(s);
    }
    int id = 0;
    if ((s = nc_def_var(nc, v.name.c_str(), type, static_cast<int>(dims.size()), dims.data(), &id)) != NC_NOERR)
      return failed(s);
    // Needs one chunk size per dimension, as netCDF-C reads that many. This and the next two
    // settings are made only on request, so a classic layout with the defaults does not call them.
    if (!v.chunks.empty() && (s = nc_def_var_chunking(nc, id, NC_CHUNKED, v.chunks.data())) != NC_NOERR)
      return failed(s);
    if (v.big_endian && (s = nc_def_var_endian(nc, id, NC_ENDIAN_BIG)) != NC_NOERR) return failed(s);
    if (v.deflate_level != 0 && (s = nc_def_var_deflate(nc, id, 0, 1, v.deflate_level)) != NC_NOERR) return failed(s);
    for (const Attr& a : v.attrs)
      if ((s = put_attr(nc, id, a)) != NC_NOERR) return failed(s);
    var_ids.push_back(id);
  }
  for (const Attr& a : layout.globals)
    if ((s = put_attr(nc, NC_GLOBAL, a)) != NC_NOERR) return failed(s);
  if ((s = nc_enddef(nc)) != NC_NOERR) return failed(s);
  for (std::size_t n = 0; n < layout.vars.size(); ++n) {
    const Var& v = layout.vars[n];
    // Skipped variables keep the library's fill. Otherwise `values` must hold the product of the
    // dimension lengths, 12 for 3 x 2 x 2, because nc_put_var_double reads that many whatever the
    // vector's size.
    if (v.values.empty() || v.variable_length || v.type == NC_STRING) continue;
    if ((s = nc_put_var_double(nc, var_ids[n], v.values.data())) != NC_NOERR) return failed(s);
  }
  if ((s = nc_close(nc)) != NC_NOERR) return std::string(nc_strerror(s));
  return std::nullopt;
}

std::optional<std::string> write_one_chunk_grid(const std::filesystem::path& path, std::size_t nx, std::size_t ny,
                                                std::size_t nz, float value, int level) {
  helper::netcdf::Lock lock;
  int nc = 0;
  int s = nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc);
  if (s != NC_NOERR) return std::string(nc_strerror(s));
  auto failed = [&](int status) -> std::optional<std::string> {
    nc_close(nc);
    return std::string(nc_strerror(status));
  };
  const std::size_t n[3] = {nx, ny, nz};
  const char* names[3] = {"x", "y", "z"};
  int dims[3] = {}, axes[3] = {};
  for (int d = 0; d < 3; ++d) {
    if ((s = nc_def_dim(nc, names[d], n[d], &dims[d])) != NC_NOERR) return failed(s);
    if ((s = nc_def_var(nc, names[d], NC_DOUBLE, 1, &dims[d], &axes[d])) != NC_NOERR) return failed(s);
  }
  int amp = 0;
  if ((s = nc_def_var(nc, "amp", NC_FLOAT, 3, dims, &amp)) != NC_NOERR) return failed(s);
  // Chunk sizes equal to the dimension lengths make the whole array one chunk.
  if ((s = nc_def_var_chunking(nc, amp, NC_CHUNKED, n)) != NC_NOERR) return failed(s);
  if ((s = nc_def_var_deflate(nc, amp, 0, 1, level)) != NC_NOERR) return failed(s);
  const std::string title = "one chunk";
  if ((s = nc_put_att_text(nc, NC_GLOBAL, "title", title.size(), title.data())) != NC_NOERR) return failed(s);
  if ((s = nc_enddef(nc)) != NC_NOERR) return failed(s);
  for (int d = 0; d < 3; ++d) {
    std::vector<double> steps(n[d]);
    for (std::size_t i = 0; i < n[d]; ++i) steps[i] = static_cast<double>(i);
    if ((s = nc_put_var_double(nc, axes[d], steps.data())) != NC_NOERR) return failed(s);
  }
  {
    // One write of the whole chunk, as netCDF4 makes it from one array.
    const std::vector<float> values(nx * ny * nz, value);
    if ((s = nc_put_var_float(nc, amp, values.data())) != NC_NOERR) return failed(s);
  }
  if ((s = nc_close(nc)) != NC_NOERR) return std::string(nc_strerror(s));
  return std::nullopt;
}

// Gives the indices separate decimal digits while i and j stay below 100: (1, 2, 3) is 30201. In
// larger grids values repeat, as (100, 0, 0) and (0, 1, 0) both give 100.
double value_at(std::size_t i, std::size_t j, std::size_t k) {
  return static_cast<double>(i) + 100.0 * static_cast<double>(j) + 10000.0 * static_cast<double>(k);
}

// (3, 0, 0) and (0, 1, 0) are holes, (0, 0, 0) is not. No factor is a multiple of 7, so holes
// recur every seventh step along each axis.
bool is_hole(std::size_t i, std::size_t j, std::size_t k) { return (i + 3 * j + 5 * k) % 7 == 3; }

GridLayout regular_grid(Form form, std::size_t nx, std::size_t ny, std::size_t nz) {
  GridLayout g;
  g.form = form;
  g.dims = {{"x", nx}, {"y", ny}, {"z", nz}};
  auto axis = [](std::string name, std::size_t n, double origin, double step) {
    Var v{name, NC_DOUBLE, {name}, {}, {}};
    for (std::size_t i = 0; i < n; ++i) v.values.push_back(origin + step * static_cast<double>(i));
    return v;
  };
  g.vars.push_back(axis("x", nx, 500000.0, 25.0));
  g.vars.push_back(axis("y", ny, 5600000.0, 50.0));
  g.vars.push_back(axis("z", nz, -100.0, -10.0));
  Var amp{"amp", NC_FLOAT, {"x", "y", "z"}, {}, {{"missing_value", NC_FLOAT, {-1.0}, {}}}};
  Var count{"count", NC_INT, {"x", "y", "z"}, {}, {{"missing_value", NC_INT, {-9999.0}, {}}}};
  Var depth{"depth", NC_DOUBLE, {"x", "y", "z"}, {}, {}};
  // z runs innermost, which is the file's order for (x, y, z). The missing values are negative and
  // the values of "amp" and "count" are not, so a real value is not mistaken for a hole.
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t k = 0; k < nz; ++k) {
        const double v = value_at(i, j, k);
        const bool hole = is_hole(i, j, k);
        amp.values.push_back(hole ? -1.0 : v * 0.5);
        count.values.push_back(hole ? -9999.0 : v);
        depth.values.push_back(-v);
      }
  g.vars.push_back(std::move(amp));
  g.vars.push_back(std::move(count));
  g.vars.push_back(std::move(depth));
  g.globals.push_back({"title", NC_CHAR, {}, {"grid"}});
  return g;
}

// Longitude and latitude over (x, y) with units naming which is which.
GridLayout auxiliary_grid(Form form, bool transposed, const char* first_units, const char* coordinates) {
  GridLayout g = regular_grid(form, 3, 2, 2);
  auto aux = [&](const char* name, double a, double di, double dj, const char* units) {
    Var v{name, NC_DOUBLE, transposed ? std::vector<std::string>{"y", "x"} : std::vector<std::string>{"x", "y"},
              {}, {{"units", NC_CHAR, {}, {units}}}};
    // The loops follow the dimension order, so a cell keeps its value in both: (1, 0) is 7.5 for
    // "lon", at item 2 over (x, y) and at item 1 over (y, x).
    if (transposed) {
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 3; ++i) v.values.push_back(a + di * i + dj * j);
    } else {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) v.values.push_back(a + di * i + dj * j);
    }
    return v;
  };
  g.vars.push_back(aux("lon", 7.0, 0.5, 0.125, first_units));
  g.vars.push_back(aux("lat", 47.0, 0.0625, 0.25, "anything"));
  for (const char* name : {"amp", "count", "depth"})
    g.var(name)->attrs.push_back({"coordinates", NC_CHAR, {}, {coordinates}});
  return g;
}

}  // namespace oxa::parsers::netcdf::fixtures
