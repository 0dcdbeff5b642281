// The reader's sink in the confined process: each call written as its
// record (wire_records*.hpp), answered at once from what it has counted.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire_records.hpp"
#include "wire_records_geometry.hpp"
#include "wire_records_grids.hpp"
#include "wire_records_stored.hpp"
#include "wire_records_values.hpp"

namespace oxa::parsers::confined::wire {
namespace {

// The files the reader's stored runs lie in, each named on the stream once,
// before its first run.
class StoredFileNames {
 public:
  explicit StoredFileNames(Writer& w) : w_(w) {}

  // Nothing when the run's file would be one too many: the reader then
  // reads the run itself.
  std::optional<std::uint32_t> number_of(const g::StoredRun& run) {
    // A file's number is its place in files_, matched on path, device and inode together, so two
    // runs at different places in one file share a number. Runs from files A, B, A answer 0, 1, 0
    // and write two file records.
    for (std::size_t n = 0; n < files_.size(); ++n) {
      const g::StoredRun& f = files_[n];
      if (f.file == run.file && f.device == run.device && f.inode == run.inode) return static_cast<std::uint32_t>(n);
    }
    // Tested after the search, so a run in a file already named still gets its number when the
    // table is full; a new file then gets nothing and writes nothing.
    if (files_.size() >= kMaxRunFiles) return std::nullopt;
    // The record is not handed the number, which follows from the order of these records. It goes
    // out before the number is returned, so the caller's run record comes after it on the stream.
    StoredFileRecord::write(w_, run);
    files_.push_back(run);
    return static_cast<std::uint32_t>(files_.size() - 1);
  }

 private:
  Writer& w_;
  // The first run seen in each file, kept whole though only its file, device and inode are
  // compared. Entries are never removed or reordered, since that would change numbers already
  // sent.
  std::vector<g::StoredRun> files_;
};

// Common base of the parts: it writes and counts property values and stored runs, while the
// derived classes keep the counts of points and primitives and lend them through point_count() and
// primitive_count().
template <class Interface>
class WritingPart : public Interface, public g::StoredRunWriter {
 public:
  // counts_ takes its size from types_, not from the moved-from argument, so types_ must stay
  // declared before counts_.
  WritingPart(Writer& w, StoredFileNames& files, std::vector<g::PropertyType> types)
      : w_(w), files_(files), types_(std::move(types)), counts_(types_.size()) {}

  std::size_t property_count() const override { return types_.size(); }

  // The program reads the runs where the file stores them.
  g::StoredRunWriter* stored_runs() override { return this; }

  // Three answers are possible: an error for an unknown index or a wrong type, false when the run
  // is declined and the reader has to push the values itself, and true once the record is out and
  // the values are counted.
  helper::Result<bool> push_stored_values(std::size_t index, g::PropertyType type, const g::StoredRun& run,
                                          const g::StoredMissing& missing) override {
    if (auto refused = check(index, type)) return std::unexpected(std::move(*refused));
    if (!g::stored_converts(run.number, type) || missing.count > 2) return false;
    // Asked for last, after the tests that can decline the run, so a declined run neither names a
    // file on the stream nor takes one of the kMaxRunFiles places.
    const auto file = files_.number_of(run);
    if (!file) return false;
    StoredValuesRecord::write(w_, *file, index, type, run, missing);
    // The program reads the run while the reader reads on.
    w_.flush();
    // The whole run counts at once, so later pushes to this property number on from it: after a
    // stored run of 500 into an empty property, push_property_value answers 500.
    counts_[index] += run.count;
    return true;
  }

  helper::Result<bool> push_stored_points(const g::StoredRun& run, bool negate_z) override {
    std::uint64_t* count = point_count();
    // A null count means the part takes no stored points. Integer runs are declined too, and in
    // both cases nothing has been written yet.
    if (!count || !is_float(run.number)) return false;
    const auto file = files_.number_of(run);
    if (!file) return false;
    StoredPointsRecord::write(w_, *file, run, negate_z);
    // The program reads the run while the reader reads on.
    w_.flush();
    *count += run.count;
    return true;
  }

  helper::Result<bool> push_constant_points(const g::Point& point, std::uint64_t count) override {
    std::uint64_t* points = point_count();
    // Declines a part without points and a count above kMaxConstantPoints; a count equal to the
    // limit still passes. The record holds one point and the count, so its size does not grow with
    // the number of points.
    if (!points || count > g::kMaxConstantPoints) return false;
    ConstantPointsRecord::write(w_, point, count);
    *points += count;
    return true;
  }

  helper::Result<bool> push_stored_primitives(const g::StoredRun& run, std::uint64_t vertices, std::string_view refusal,
                                              std::uint64_t first) override {
    std::uint64_t* count = primitive_count();
    // Runs of vertex numbers have to be integers of a known stored size; floats and a size of zero
    // are declined. Of the parts here only the meshes lend a primitive count, so point sets,
    // voxets and structured grids answer false.
    if (!count || is_float(run.number) || helper::stored_size(run.number) == 0) return false;
    const auto file = files_.number_of(run);
    if (!file) return false;
    StoredPrimitivesRecord::write(w_, *file, run, vertices, refusal, first);
    // The program reads the run while the reader reads on.
    w_.flush();
    *count += run.count;
    return true;
  }

  // Answers with the number of the value just written, counted from zero, so the count is read
  // before it is raised. A refused value writes no record and leaves the count alone.
  g::PushOperation push_property_value(std::size_t index, g::PropertyValue value) override {
    if (auto refused = check(index, value.tag())) return g::PushOperation::failed(std::move(*refused));
    PropertyValueRecord::write(w_, index, value);
    return g::PushOperation::ready(counts_[index]++);
  }

  // Answers with the property's total after the run, unlike the single pushes, which answer with
  // the value's own number. With 10 values already in, a run of 5 answers 15, where a single push
  // would have answered 10.
  helper::Result<std::uint64_t> push_property_values(std::size_t index, const g::ValueRun& run) override {
    if (auto refused = check(index, run.type())) return std::unexpected(std::move(*refused));
    // Must come before the slicing below, which takes the same stretch from absent as from the
    // values and so needs it to be either empty or just as long.
    if (!run.well_formed()) return g::fail(g::geometry_error::PropertyTypeMismatch{});
    std::visit(
        [&](const auto& values) {
          using T = std::remove_cvref_t<decltype(values[0])>;
          const std::span<const T> all(values.data(), values.size());
          const std::span<const std::uint8_t> absent(run.absent.data(), run.absent.size());
          // Bytes each value takes in the ring, with one more for its absent flag when the run has
          // flags. A run of 1000 doubles weighs 8000 bytes without flags and 9000 with them, and
          // that sum is held against kMinSharedRun.
          const std::size_t per = sizeof(T) + (absent.empty() ? 0 : 1);
          if (w_.has_ring() && all.size() * per >= kMinSharedRun) {
            SharedPropertyRunRecord::write(w_, index, run.type(), all, absent);
            // Leaves only the lambda, so the counting after the visit happens for the shared path
            // as well.
            return;
          }
          // Splits the run into records of at most kMaxRunItems, the last one taking the rest: a
          // run one longer than twice the limit makes three records, the third with a single
          // value. An empty run makes none.
          for (std::size_t at = 0; at < all.size(); at += kMaxRunItems) {
            const std::size_t n = std::min(kMaxRunItems, all.size() - at);
            // An empty absent is passed on as it is, because taking a subspan past the end of an
            // empty span is undefined from the second record on.
            PropertyRunRecord::write(w_, index, run.type(), all.subspan(at, n),
                                     absent.empty() ? absent : absent.subspan(at, n));
          }
        },
        run.values);
    counts_[index] += run.size();
    return counts_[index];
  }

  // An absent text is written and counted like a present one, so it holds its place in the
  // numbering.
  helper::Result<std::uint64_t> push_property_text(std::size_t index, std::optional<std::string_view> text) override {
    if (auto refused = check(index, g::PropertyType::String)) return std::unexpected(std::move(*refused));
    PropertyTextRecord::write(w_, index, text);
    return counts_[index]++;
  }

 protected:
  // The values of a block given z fastest go through the ring as they
  // are, when there is one and the block crosses so.
  helper::Result<bool> z_fastest_block(std::size_t index, const g::ZFastestBlock& block,
                                       const g::StoredMissing& missing) {
    if (auto refused = check(index, block.type)) return std::unexpected(std::move(*refused));
    // There is no way through the pipe here: without a ring, with more than two missing values, or
    // with a block the record does not take, the answer is false and nothing is written or
    // counted.
    if (!w_.has_ring() || missing.count > 2 || !ZFastestBlockRecord::takes(block)) return false;
    ZFastestBlockRecord::write(w_, index, block, missing);
    // Counts every cell of the block: 10 by 20 by 30 adds 6000 values to the property.
    counts_[index] += block.nx * block.ny * block.nz;
    return true;
  }

  // A run of points or primitives: through the ring when it is large
  // enough to be worth it, else in records of at most kMaxRunItems.
  template <class Shared, class OnPipe, class T>
  void run(std::span<const T> items) {
    // The size is weighed in bytes, not items, so larger items reach the ring with fewer of them.
    // This method does not count; the callers add items.size() themselves, once, whichever way the
    // items went.
    if (w_.has_ring() && items.size() * sizeof(T) >= kMinSharedRun) {
      Shared::write(w_, items);
      return;
    }
    for (std::size_t at = 0; at < items.size(); at += kMaxRunItems)
      OnPipe::write(w_, items.subspan(at, std::min(kMaxRunItems, items.size() - at)));
  }
  helper::Result<void> region_flags(const std::optional<std::uint64_t>& record_size,
                                    std::span<const std::uint8_t> chunk) {
    // Without a record size every chunk is refused, even an empty one. A size of zero admits only
    // an empty chunk, and the modulo is reached only for other sizes, which avoids dividing by
    // zero. With a size of 4, 12 bytes pass and 10 are refused.
    if (!record_size || (*record_size == 0 && !chunk.empty()) || (*record_size != 0 && chunk.size() % *record_size != 0))
      return g::fail(g::geometry_error::InvalidRegionFlags{});
    RegionFlagsRecord::write(w_, chunk);
    return {};
  }

  // The part's counts of points and primitives, for the parts that have them.
  virtual std::uint64_t* point_count() { return nullptr; }
  // Null tells the stored-run methods to decline. A part that has the count overrides this and
  // must give the same counter its own push methods raise, or the numbers it answers would drift
  // apart.
  virtual std::uint64_t* primitive_count() { return nullptr; }

  Writer& w_;

 private:
  // Gives the refusal, or nothing when the push may go on. The index is tested first because the
  // type lookup relies on it. Callers run this before writing, so a refused push leaves stream and
  // counts as they were.
  std::optional<helper::Report> check(std::size_t index, g::PropertyType type) const {
    if (index >= types_.size()) return g::fail(g::geometry_error::PropertyNotFound{}).error();
    if (types_[index] != type) return g::fail(g::geometry_error::PropertyTypeMismatch{}).error();
    return std::nullopt;
  }

  // Shared with the sink and its other parts, so a file named for one part keeps its number in the
  // next.
  StoredFileNames& files_;
  std::vector<g::PropertyType> types_;
  // One count for each entry of types_, at the same index.
  std::vector<std::uint64_t> counts_;
};

class WritingPointSet final : public WritingPart<g::PointSetWriter> {
 public:
  using WritingPart::WritingPart;
  // Answers the point's number from zero, the count before this point.
  helper::Result<std::uint64_t> push_point(const g::Point& p) override {
    PointRecord::write(w_, p);
    return count_++;
  }
  helper::Result<void> push_points(std::span<const g::Point> points) override {
    run<SharedPointsRecord, PointsRecord>(points);
    count_ += points.size();
    return {};
  }
  helper::Result<void> reserve_points(std::uint64_t count) override {
    // Only passes the hint on: the count does not move, so the next point's number is the same as
    // without the reservation.
    ReserveRecord::write(w_, Reserved::Points, count);
    return {};
  }

 private:
  // Lends the counter to the base, so stored and constant points number together with pushed ones:
  // after a stored run of 100 points, the next push_point answers 100.
  std::uint64_t* point_count() override { return &count_; }
  std::uint64_t count_ = 0;
};

// One class serves segments, triangles and tetrahedra. Its base depends on the template parameter,
// so inherited names need this-> to be found.
template <class P>
class WritingMesh final : public WritingPart<g::MeshWriter<P>> {
 public:
  using WritingPart<g::MeshWriter<P>>::WritingPart;
  helper::Result<std::uint64_t> push_vertex(const g::Point& p) override {
    PointRecord::write(this->w_, p);
    return vertices_++;
  }
  helper::Result<void> push_vertices(std::span<const g::Point> points) override {
    this->template run<SharedPointsRecord, PointsRecord>(points);
    vertices_ += points.size();
    return {};
  }
  helper::Result<void> reserve_vertices(std::uint64_t count) override {
    // Vertices are points on the stream: they use the same point records and the same
    // Reserved::Points as a point set.
    ReserveRecord::write(this->w_, Reserved::Points, count);
    return {};
  }
  helper::Result<void> reserve_primitives(std::uint64_t count) override {
    ReserveRecord::write(this->w_, Reserved::Primitives, count);
    return {};
  }
  helper::Result<std::uint64_t> push_primitive(const P& primitive) override {
    PrimitiveRecord::write(this->w_, primitive);
    return primitives_++;
  }
  helper::Result<void> push_primitives(std::span<const P> primitives) override {
    this->template run<SharedPrimitivesRecord, PrimitivesRecord>(primitives);
    primitives_ += primitives.size();
    return {};
  }

 private:
  // Lending both counters is what lets the base accept stored vertices as well as stored
  // primitives for a mesh.
  std::uint64_t* point_count() override { return &vertices_; }
  std::uint64_t* primitive_count() override { return &primitives_; }
  std::uint64_t vertices_ = 0;
  std::uint64_t primitives_ = 0;
};

// Leaves point_count() and primitive_count() at null, so it declines stored points and primitives
// but still takes stored property values.
class WritingVoxet final : public WritingPart<g::VoxetWriter>, public g::ZFastestWriter {
 public:
  WritingVoxet(Writer& w, StoredFileNames& files, std::vector<g::PropertyType> types, bool heights,
               std::optional<std::uint64_t> record_size)
      : WritingPart(w, files, std::move(types)), heights_(heights), record_size_(record_size) {}
  // The program reorders blocks given z fastest where they land.
  g::ZFastestWriter* z_fastest() override { return this; }
  helper::Result<bool> push_z_fastest(std::size_t index, const g::ZFastestBlock& block,
                                      const g::StoredMissing& missing) override {
    return z_fastest_block(index, block, missing);
  }
  helper::Result<std::uint64_t> push_elevation(std::optional<double> height) override {
    ElevationRecord::write(w_, height);
    // The height is written either way, but counted only when the grid was created with an
    // elevation column. With one, the answers run 0, 1, 2; without one, each answer is 0.
    return heights_ ? heights_count_++ : 0;
  }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    return region_flags(record_size_, chunk);
  }

 private:
  bool heights_;
  std::uint64_t heights_count_ = 0;
  std::optional<std::uint64_t> record_size_;
};

class WritingSGrid final : public WritingPart<g::SGridWriter> {
 public:
  WritingSGrid(Writer& w, StoredFileNames& files, std::vector<g::PropertyType> types, bool node_flags,
               std::optional<std::uint64_t> record_size, const std::vector<g::SplitFaceDeclaration>& sets)
      : WritingPart(w, files, std::move(types)), node_flags_(node_flags), record_size_(record_size) {
    // Declared sets take the first numbers in their given order, each with no faces yet. With two
    // declared, the first new set found by find_or_add_split_face becomes number 2.
    for (const auto& s : sets) sets_.push_back({s.face_name, s.sided, 0});
  }
  helper::Result<std::uint64_t> push_point(const g::Point& p) override {
    PointRecord::write(w_, p);
    return points_++;
  }
  helper::Result<void> push_points(std::span<const g::Point> points) override {
    run<SharedPointsRecord, PointsRecord>(points);
    points_ += points.size();
    return {};
  }
  helper::Result<std::optional<std::uint64_t>> push_node_flags(std::span<const std::uint8_t> record) override {
    // A grid created without node flags answers success with an empty value, which is not an
    // error, and writes nothing.
    if (!node_flags_) return std::optional<std::uint64_t>{};
    NodeFlagsRecord::write(w_, record);
    return std::optional<std::uint64_t>{flag_records_++};
  }
  std::uint64_t node_flag_count() const override { return flag_records_; }
  helper::Result<std::size_t> find_or_add_split_face(std::string name, bool sided, std::uint64_t capacity) override {
    // Written on every call, also when the set is already known, and before name is moved from
    // below. The capacity goes only into the record; nothing here keeps it.
    FindSplitFaceRecord::write(w_, name, sided, capacity);
    for (std::size_t n = 0; n < sets_.size(); ++n)
      if (sets_[n].name == name && sets_[n].sided == sided) return n;
    // Name and sidedness together identify a set, so one name can stand for two sets, one sided
    // and one not.
    sets_.push_back({std::move(name), sided, 0});
    return sets_.size() - 1;
  }
  helper::Result<std::optional<std::uint64_t>> push_split_face(std::size_t set, std::uint64_t cell,
                                                               g::SplitFace face) override {
    // An unknown set answers success with an empty value and writes nothing.
    if (set >= sets_.size()) return std::optional<std::uint64_t>{};
    SplitFaceRecord::write(w_, set, cell, face);
    // Answers the set's count with this face included, so the first face gives 1, where the first
    // point of the grid gives 0.
    return std::optional<std::uint64_t>{++sets_[set].count};
  }
  helper::Result<std::pair<std::uint64_t, std::uint64_t>> push_split_node(const g::SplitNode& node) override {
    SplitNodeRecord::write(w_, node);
    // Pairs the number the node came with and the count of split nodes so far, this one included.
    return std::pair{node.node, ++split_nodes_};
  }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    return region_flags(record_size_, chunk);
  }

 private:
  struct Set {
    std::string name;
    bool sided;
    std::uint64_t count;
  };
  std::uint64_t* point_count() override { return &points_; }
  bool node_flags_;
  std::optional<std::uint64_t> record_size_;
  std::vector<Set> sets_;
  std::uint64_t points_ = 0;
  std::uint64_t flag_records_ = 0;
  std::uint64_t split_nodes_ = 0;
};

// Keeps the order of the properties, since a place in this list is the index the push methods
// check against.
std::vector<g::PropertyType> types_of(const g::GeometryProperties& properties) {
  std::vector<g::PropertyType> out;
  out.reserve(properties.size());
  for (const auto& p : properties) out.push_back(p.property.property_type());
  return out;
}

// Nothing and zero stay apart: without region flags each chunk is refused later, while a record
// size of zero still lets an empty chunk through.
std::optional<std::uint64_t> record_size_of(const std::optional<g::RegionFlags>& flags) {
  if (!flags) return std::nullopt;
  return flags->flag_esize;
}

// Holds one part at a time. Creating the next destroys the one before, so a writer handed out
// earlier must not be used after another create call.
class WritingCollection final : public g::GeometryCollection {
 public:
  WritingCollection(Writer& w, StoredFileNames& files, std::vector<g::PropertyType> types)
      : w_(w), files_(files), types_(std::move(types)) {}

  void set_current_name(std::string name) override { SetNameRecord::write(w_, name); }

  helper::Result<g::PointSetWriter*> create_pointset(g::FeatureAttributeList attributes,
                                                     std::optional<g::GeometryProperties> properties) override {
    return plain<WritingPointSet>(CreateKind::PointSet, attributes, properties);
  }
  helper::Result<g::LineMeshWriter*> create_multi_line(g::FeatureAttributeList attributes,
                                                       std::optional<g::GeometryProperties> properties) override {
    return plain<WritingMesh<g::Segment>>(CreateKind::MultiLine, attributes, properties);
  }
  helper::Result<g::TinWriter*> create_tin(g::FeatureAttributeList attributes,
                                           std::optional<g::GeometryProperties> properties) override {
    return plain<WritingMesh<g::Triangle>>(CreateKind::Tin, attributes, properties);
  }
  helper::Result<g::TetrahedralWriter*> create_tetrahedral(g::FeatureAttributeList attributes,
                                                           std::optional<g::GeometryProperties> properties) override {
    return plain<WritingMesh<g::Tetrahedron>>(CreateKind::Tetrahedral, attributes, properties);
  }
  helper::Result<g::LineMeshWriter*> create_profile(g::FeatureAttributeList attributes,
                                                    std::optional<g::GeometryProperties> properties) override {
    // Profiles, 2D seismic lines and multi-lines share one writer class; only the kind in the
    // create record tells them apart.
    return plain<WritingMesh<g::Segment>>(CreateKind::Profile, attributes, properties);
  }
  helper::Result<g::LineMeshWriter*> create_segy2d(g::FeatureAttributeList attributes,
                                                   std::optional<g::GeometryProperties> properties) override {
    return plain<WritingMesh<g::Segment>>(CreateKind::Segy2D, attributes, properties);
  }
  helper::Result<g::VoxetWriter*> create_voxet(g::GridBound bound, g::GridOrientation orientation,
                                               std::optional<g::RegionFlags> region_flags,
                                               std::optional<g::NullableColumn<double>> elevation,
                                               g::FeatureAttributeList attributes,
                                               std::optional<g::GeometryProperties> properties) override {
    return grid(CreateKind::Voxet, bound, orientation, region_flags, &elevation, attributes, properties);
  }
  helper::Result<g::VoxetWriter*> create_elevation_grid(g::GridBound bound, g::GridOrientation orientation,
                                                        std::optional<g::RegionFlags> region_flags,
                                                        std::optional<g::NullableColumn<double>> elevation,
                                                        g::FeatureAttributeList attributes,
                                                        std::optional<g::GeometryProperties> properties) override {
    return grid(CreateKind::ElevationGrid, bound, orientation, region_flags, &elevation, attributes, properties);
  }
  helper::Result<g::VoxetWriter*> create_segy3d(g::GridBound bound, g::GridOrientation orientation,
                                                std::optional<g::RegionFlags> region_flags,
                                                g::FeatureAttributeList attributes,
                                                std::optional<g::GeometryProperties> properties) override {
    // A null pointer says this kind has no elevation at all, while the other two grids pass a
    // pointer to an optional that may itself be empty.
    return grid(CreateKind::Segy3D, bound, orientation, region_flags, nullptr, attributes, properties);
  }
  helper::Result<g::SGridWriter*> create_sgrid(g::GridBound bound, std::optional<g::RegionFlags> region_flags,
                                               bool node_flags, std::vector<g::SplitFaceDeclaration> split_faces,
                                               bool point_aligned, g::FeatureAttributeList attributes,
                                               std::optional<g::GeometryProperties> properties) override {
    // Written before the part exists, so the create record comes ahead of whatever the part
    // writes.
    CreateRecord::write_sgrid(w_, bound, region_flags, node_flags, split_faces, point_aligned, attributes, properties);
    auto part = std::make_unique<WritingSGrid>(w_, files_, part_types(properties), node_flags,
                                               record_size_of(region_flags),
                                               split_faces);
    // Taken before the move, while the pointer still has the part's full type; part_ keeps it only
    // as a PartWriter.
    auto* out = part.get();
    part_ = std::move(part);
    return out;
  }

 private:
  // A part's own properties replace those given at the start and are not added to them. A list
  // that is present but empty therefore gives a part without properties, whereas no list falls
  // back to the types from the start.
  std::vector<g::PropertyType> part_types(const std::optional<g::GeometryProperties>& properties) const {
    return properties ? types_of(*properties) : types_;
  }
  template <class Part>
  helper::Result<Part*> plain(CreateKind kind, const g::FeatureAttributeList& attributes,
                              const std::optional<g::GeometryProperties>& properties) {
    CreateRecord::write_plain(w_, kind, attributes, properties);
    auto part = std::make_unique<Part>(w_, files_, part_types(properties));
    auto* out = part.get();
    part_ = std::move(part);
    return out;
  }
  helper::Result<g::VoxetWriter*> grid(CreateKind kind, const g::GridBound& bound, const g::GridOrientation& orientation,
                                       const std::optional<g::RegionFlags>& region_flags,
                                       const std::optional<g::NullableColumn<double>>* elevation,
                                       const g::FeatureAttributeList& attributes,
                                       const std::optional<g::GeometryProperties>& properties) {
    CreateRecord::write_grid(w_, kind, bound, orientation, region_flags, elevation, attributes, properties);
    // Heights are counted only when the kind has elevation and a column was really given; the null
    // test has to come first.
    auto part = std::make_unique<WritingVoxet>(w_, files_, part_types(properties), elevation && elevation->has_value(),
                                               record_size_of(region_flags));
    auto* out = part.get();
    part_ = std::move(part);
    return out;
  }

  Writer& w_;
  StoredFileNames& files_;
  std::vector<g::PropertyType> types_;
  std::unique_ptr<g::PartWriter> part_;
};

class WritingSink final : public GeometrySink {
 public:
  explicit WritingSink(Writer& w) : w_(w), files_(w) {}

  helper::Result<g::GeometryCollection*> start_geometry(g::GeometryDescription d,
                                                        g::GeometryProperties properties) override {
    StartRecord::write(w_, StartKind::Geometry, d.name, d.origin, d.attributes, std::nullopt, properties);
    return started(properties);
  }
  helper::Result<g::GeometryCollection*> start_geometry(g::GridDescription d,
                                                        g::GeometryProperties properties) override {
    // The last field before the properties differs by kind: here a flag made 1 or 0, for SEG-Y the
    // axis kind as given, and nothing for plain geometry and profiles.
    StartRecord::write(w_, StartKind::Grid, d.name, d.origin, d.attributes, d.temporal_z_axis ? 1 : 0, properties);
    return started(properties);
  }
  helper::Result<g::GeometryCollection*> start_geometry(g::SegyDescription d,
                                                        g::GeometryProperties properties) override {
    StartRecord::write(w_, StartKind::Segy, d.name, d.origin, d.attributes, d.z_axis_kind, properties);
    return started(properties);
  }
  helper::Result<g::GeometryCollection*> start_geometry(const g::GocadPartView& part,
                                                        g::GeometryProperties properties) override {
    StartRecord::write(w_, StartKind::GocadPart, part.name, part.origin, g::copy_attribute_list(part.attributes),
                       part.time_axis ? 1 : 0, properties);
    return started(properties);
  }
  helper::Result<g::GeometryCollection*> start_profile(g::GeometryDescription d,
                                                       g::GeometryProperties properties) override {
    StartRecord::write(w_, StartKind::Profile, d.name, d.origin, d.attributes, std::nullopt, properties);
    return started(properties);
  }

 private:
  // Called after the start record is written. A new start replaces the collection and the part it
  // held, so pointers from an earlier start end here, while files_ lives on and its numbers
  // continue.
  helper::Result<g::GeometryCollection*> started(const g::GeometryProperties& properties) {
    // A second start is refused by the program's sink, as in process.
    collection_ = std::make_unique<WritingCollection>(w_, files_, types_of(properties));
    return collection_.get();
  }

  Writer& w_;
  // Declared before collection_, so it is destroyed after it; the collection and its part hold
  // references to it.
  StoredFileNames files_;
  std::unique_ptr<WritingCollection> collection_;
};

}  // namespace

// The sink keeps a reference to the writer and does not own it, so the writer has to outlive the
// sink.
std::unique_ptr<GeometrySink> make_writing_sink(Writer& writer) { return std::make_unique<WritingSink>(writer); }

}  // namespace oxa::parsers::confined::wire
