/*
 * Checks the typed property columns against plain lists of optionals, which serve as the model: a
 * test applies the same change to both and then compares them through items_of. The typed suite
 * covers behaviour common to the column kinds, while the later tests look at the storage itself,
 * such as value slots, null mask words and capacities. Timestamps are tested both alone and
 * through their column, which holds them as millisecond counts. Random data comes from fixed
 * seeds, so a failure repeats.
 */
#include "oxa/geometry/property_column.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "property_samples.hpp"

namespace oxa::geometry {

namespace {

using P = PropertyType;
using testing_samples::sample;

// Builds a timestamp from a calendar date, a second of the day and nanoseconds. The parts must
// form a valid time, since both results are dereferenced.
Timestamp ts(std::int32_t y, unsigned mo, unsigned d, std::uint32_t sec, std::uint32_t nanos) {
  auto date = Date::from_ymd(y, mo, d);
  EXPECT_TRUE(date);
  auto t = Timestamp::create(*date, sec, nanos);
  EXPECT_TRUE(t);
  return *t;
}

// Copies the items into optionals of the value type, so columns that store absence differently can
// be compared with one expected list.
template <class C>
auto items_of(const C& column) {
  std::vector<std::optional<typename C::Item::value_type>> out;
  for (const auto& item : column.iter()) out.emplace_back(item);
  return out;
}

// The suite runs once for each entry of AllKinds; the entry's value member is the PropertyType
// under test.
template <class K>
class ColumnKinds : public ::testing::Test {};
TYPED_TEST_SUITE(ColumnKinds, testing_samples::AllKinds);

// The same item sequence through push, get, iter, set, swap, truncate,
// clone and append, checked against a plain list of optionals.
TYPED_TEST(ColumnKinds, BehavesLikeAListOfOptionals) {
  constexpr PropertyType K = TypeParam::value;
  using Column = PropertyColumnType<K>;
  Column column;
  EXPECT_EQ(column.property_type(), K);
  EXPECT_TRUE(column.is_empty());
  EXPECT_EQ(column.iter().size(), 0u);
  EXPECT_EQ(column.iter().begin(), column.iter().end());

  std::vector<std::optional<PropertyValueType<K>>> expected;
  // 150 items reach into a third 64-bit mask word in the kinds that keep a mask, so the later
  // steps cross word boundaries.
  for (std::size_t i = 0; i < 150; ++i) {
    column.push(sample<K>(i));
    expected.push_back(sample<K>(i));
  }
  ASSERT_EQ(column.len(), expected.size());
  EXPECT_EQ(items_of(column), expected);
  EXPECT_EQ(column.iter().size(), 150u);
  EXPECT_EQ(column.get(4), expected[4]);
  EXPECT_FALSE(column.get(1).has_value());

  column.set(1, sample<K>(0));
  expected[1] = sample<K>(0);
  column.set(0, std::nullopt);
  expected[0] = std::nullopt;
  // Items 3 and 100 lie in different mask words, so a swap has to exchange the absent marks as
  // well as the values.
  column.swap(3, 100);
  std::swap(expected[3], expected[100]);
  column.swap(7, 7);
  EXPECT_EQ(items_of(column), expected);

  auto copy = column.clone_boxed();
  ASSERT_EQ(copy->property_type(), K);
  // The cast relies on the property_type check just before it, since clone_boxed returns a pointer
  // to the base class.
  auto& typed_copy = static_cast<Column&>(*copy);
  typed_copy.push(sample<K>(0));
  EXPECT_EQ(column.len(), 150u);  // the source does not see the copy's push
  EXPECT_EQ(typed_copy.len(), 151u);

  // Truncating to more than the current length changes nothing; it never extends the column.
  column.truncate(200);
  EXPECT_EQ(column.len(), 150u);
  // 65 items leave a single one in the second mask word, so the next push must write bit 1 of that
  // word.
  column.truncate(65);
  expected.resize(65);
  column.push(sample<K>(2));
  expected.push_back(sample<K>(2));
  EXPECT_EQ(items_of(column), expected);

  // The samples start at 1, so the appended run begins with an absent item. It lands at index 66,
  // two bits into a mask word.
  Column other;
  for (std::size_t i = 0; i < 70; ++i) {
    other.push(sample<K>(i + 1));
    expected.push_back(sample<K>(i + 1));
  }
  column.append_from(other);
  EXPECT_EQ(items_of(column), expected);
  EXPECT_TRUE(other.is_empty());

  column.clear();
  EXPECT_TRUE(column.is_empty());
  column.push(std::nullopt);
  EXPECT_FALSE(column.get(0).has_value());

  // An index equal to the length is already out of range, and swap checks its second index too.
  EXPECT_THROW((void)column.get(1), std::out_of_range);
  EXPECT_THROW(column.set(1, std::nullopt), std::out_of_range);
  EXPECT_THROW(column.swap(0, 1), std::out_of_range);
}

// A set mask bit means absent, and bit n of a word belongs to the nth item of that word. The first
// item is absent here, so the word reads 1.
TEST(NullableColumn, StoresZeroAndAMaskBitForAbsentItems) {
  NullableColumn<std::int64_t> column;
  column.push(std::nullopt);
  column.push(7);
  EXPECT_EQ(column.len(), 2u);
  EXPECT_EQ(column.get(0), std::nullopt);
  EXPECT_EQ(column.get(1), 7);
  EXPECT_EQ(std::vector<std::int64_t>(column.values().begin(), column.values().end()),
            (std::vector<std::int64_t>{0, 7}));
  ASSERT_EQ(column.null_mask_words().size(), 1u);
  EXPECT_EQ(column.null_mask_words()[0], 1u);

  // Setting a value must clear the mask bit as well, or the item would still read as absent.
  column.set(0, 5);
  EXPECT_EQ(column.get(0), 5);
  EXPECT_EQ(column.null_mask_words()[0], 0u);

  // 65 absent items fill the first word with ones and set only the lowest bit of the second.
  NullableColumn<double> absent;
  for (int i = 0; i < 65; ++i) absent.push(std::nullopt);
  ASSERT_EQ(absent.null_mask_words().size(), 2u);
  EXPECT_EQ(absent.null_mask_words()[0], ~std::uint64_t{0});
  EXPECT_EQ(absent.null_mask_words()[1], 1u);
}

TEST(NullableColumn, TruncateKeepsValuesAndMaskAligned) {
  NullableColumn<float> column;
  column.push(std::nullopt);
  column.push(std::nullopt);
  column.push(std::nullopt);
  column.truncate(5);
  EXPECT_EQ(column.len(), 3u);
  // The cut has to clear the mask bits of items 1 and 2, because the next push reuses slot 1.
  column.truncate(1);
  column.push(2.0f);
  ASSERT_EQ(column.len(), 2u);
  EXPECT_EQ(column.values()[1], 2.0f);
  EXPECT_EQ(column.get(1), 2.0f);  // the stale bit of the removed absent item is gone
  EXPECT_EQ(column.null_mask_words()[0], 1u);

  // Truncating to a word boundary drops the word.
  for (int i = 0; i < 200; ++i) column.push(std::nullopt);
  // 202 items need four mask words; 128 items need exactly two, with no empty word kept behind
  // them.
  column.truncate(128);
  EXPECT_EQ(column.null_mask_words().size(), 2u);
  column.truncate(0);
  EXPECT_TRUE(column.null_mask_words().empty());
}

TEST(NullableColumn, AppendsAcrossWordBoundaries) {
  std::mt19937_64 random(42);
  // The pairs cover an empty side, a run that straddles a word (63 + 2), whole words that need no
  // shift (64 + 64), a shifted run over several words (70 + 130) and a run that exactly fills the
  // last word (127 + 1).
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 0},  {0, 70},  {2, 2},   {63, 2},
                                                       {64, 64}, {70, 130}, {127, 1}, {5, 0}};
  for (const auto& [n, m] : sizes) {
    NullableColumn<std::int64_t> left, right;
    std::vector<std::optional<std::int64_t>> expected;
    // Both columns write to the same expected list, so filling left before right leaves the
    // concatenation in it.
    auto fill = [&](NullableColumn<std::int64_t>& c, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        std::optional<std::int64_t> v;
        if (random() % 2) v = static_cast<std::int64_t>(random() % 1000);
        c.push(v);
        expected.push_back(v);
      }
    };
    fill(left, n);
    fill(right, m);
    // Appending empties the right column but leaves it its allocation, so it can be refilled
    // without growing.
    const std::size_t right_capacity = right.capacity();
    left.append_from(right);
    EXPECT_EQ(items_of(left), expected) << n << "+" << m;
    // The word count is the length divided by 64, rounded up: 63 + 2 items give (65 + 63) / 64 =
    // 2.
    EXPECT_EQ(left.null_mask_words().size(), (n + m + 63) / 64);
    if ((n + m) % 64) {
      // Bits beyond the last item stay clear.
      EXPECT_EQ(left.null_mask_words().back() >> ((n + m) % 64), 0u);
    }
    EXPECT_EQ(right.len(), 0u);
    EXPECT_TRUE(right.null_mask_words().empty());
    EXPECT_EQ(right.capacity(), right_capacity);
  }

  NullableColumn<std::int64_t> a, b;
  a.push(1);
  a.push(std::nullopt);
  b.push(std::nullopt);
  b.push(3);
  a.append_from(b);
  EXPECT_EQ(items_of(a), (std::vector<std::optional<std::int64_t>>{1, std::nullopt, std::nullopt, 3}));
}

// A run appended with absent flags reads, slot and mask word alike, as the
// same items pushed one by one, wherever in its word the run begins and
// however many words it spans.
TEST(NullableColumn, AppendedRunsMarkTheirAbsentItemsAsPushesDo) {
  std::mt19937_64 random(7);
  // With 3 items before it, a run of 61 ends exactly at the word boundary and a run of 62 spills
  // one item into the next word.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1},   {0, 64},   {0, 65},  {3, 61},   {3, 62},
                                                       {63, 1},  {63, 130}, {64, 200}, {100, 1000}, {5, 0}};
  for (const auto& [before, run] : cases) {
    NullableColumn<float> pushed, appended;
    for (std::size_t i = 0; i < before; ++i) {
      const std::optional<float> v = random() % 3 ? std::optional<float>(float(i)) : std::nullopt;
      pushed.push(v);
      appended.push(v);
    }
    std::vector<float> values(run);
    std::vector<std::uint8_t> absent(run);
    for (std::size_t k = 0; k < run; ++k) {
      values[k] = 0.5f + float(k);
      // An absent flag is any value from 1 to 255, so append must test for nonzero and not for 1
      // or a single bit.
      absent[k] = random() % 3 == 0 ? static_cast<std::uint8_t>(1 + random() % 255) : 0;
      pushed.push(absent[k] ? std::nullopt : std::optional<float>(values[k]));
    }
    appended.append(values, absent);
    EXPECT_EQ(items_of(appended), items_of(pushed)) << before << "+" << run;
    // Absent items come with nonzero values in the run, while a pushed absent item stores zero.
    // The slots match only if append writes zero over them.
    EXPECT_TRUE(std::ranges::equal(appended.values(), pushed.values())) << before << "+" << run;
    EXPECT_TRUE(std::ranges::equal(appended.null_mask_words(), pushed.null_mask_words())) << before << "+" << run;
  }
}

// Columns of megabytes live in blocks that grow by moving their pages:
// filled in runs without a count up front, reserved, copied, appended to
// one another, cut back below a megabyte and shrunk, they hold exactly
// the items a list of optionals holds.
TEST(NullableColumn, ColumnsOfMegabytesKeepTheirItemsAsTheyGrowAndShrink) {
  std::mt19937_64 random(11);
  std::vector<std::optional<double>> expected;
  NullableColumn<double> column;
  // Each value is a quarter of its index in the list, which a double holds exactly, so an item
  // that moved to another place would compare unequal.
  auto append_run = [&](NullableColumn<double>& into, std::vector<std::optional<double>>& list, std::size_t n) {
    std::vector<double> values(n);
    std::vector<std::uint8_t> absent(n);
    for (std::size_t k = 0; k < n; ++k) {
      values[k] = double(list.size() + k) * 0.25;
      absent[k] = random() % 17 == 0 ? 1 : 0;
    }
    into.append(values, absent);
    for (std::size_t k = 0; k < n; ++k) list.push_back(absent[k] ? std::nullopt : std::optional<double>(values[k]));
  };
  // Past 2 MiB and on to several mappings' growth.
  for (const std::size_t n : {1000u, 100'000u, 300'000u, 77u, 1'000'000u}) append_run(column, expected, n);
  // The runs add up to 1,401,077 doubles, about 11 MB of values.
  ASSERT_EQ(items_of(column), expected);

  const std::size_t len = column.len();
  // The argument counts room beyond the current length, and the capacity is exactly that sum, not
  // rounded up.
  ASSERT_TRUE(column.reserve(2'000'003));
  EXPECT_EQ(column.capacity(), len + 2'000'003);
  for (int k = 0; k < 1000; ++k) {
    column.push(k % 2 ? std::optional<double>(k) : std::nullopt);
    expected.push_back(k % 2 ? std::optional<double>(k) : std::nullopt);
  }
  // The clone is taken with room for items still reserved in the source, yet its own capacity is
  // just its length.
  auto copy = column.clone_boxed();
  const auto& cloned = static_cast<const NullableColumn<double>&>(*copy);
  EXPECT_EQ(cloned.capacity(), cloned.len());
  EXPECT_EQ(items_of(cloned), expected);

  // Appended with a shift inside a mask word, the other left empty.
  NullableColumn<double> other;
  std::vector<std::optional<double>> others;
  append_run(other, others, 700'001);
  // One more item brings the length to 1,402,078, so the appended run starts at bit 30 of a mask
  // word.
  column.push(std::nullopt);
  expected.push_back(std::nullopt);
  column.append_from(other);
  expected.insert(expected.end(), others.begin(), others.end());
  ASSERT_EQ(items_of(column), expected);
  EXPECT_EQ(other.len(), 0u);

  column.shrink_to_fit();
  EXPECT_EQ(column.capacity(), column.len());
  ASSERT_EQ(items_of(column), expected);
  // 1500 doubles take 12,000 bytes, far below a megabyte. The shrink must carry the items over to
  // the small size, and the push afterwards must grow from a full column.
  column.truncate(1500);
  expected.resize(1500);
  column.shrink_to_fit();
  EXPECT_EQ(column.capacity(), 1500u);
  column.push(9.5);
  expected.push_back(9.5);
  EXPECT_EQ(items_of(column), expected);
  // The clone keeps its length through the appends and cuts made to its source.
  EXPECT_EQ(items_of(cloned).size(), len + 1000);
}

TEST(PropertyColumn, AppendRequiresTheSameStorage) {
  // Int64 and Timestamp share their storage; the counts move unchanged.
  NullableColumn<std::int64_t> ints;
  TimestampColumn times;
  // Half a second before the epoch is stored as -500.
  times.push(ts(1969, 12, 31, 86'399, 500'000'000));
  times.push(std::nullopt);
  ints.push(1);
  ints.append_from(times);
  EXPECT_EQ(items_of(ints), (std::vector<std::optional<std::int64_t>>{1, -500, std::nullopt}));
  EXPECT_EQ(ints.storage_identity(), times.storage_identity());

  // The appends move items out of their source, so the four items now in ints all return to times.
  // 86,400,000 ms is one day, which reads back as 2 January 1970.
  ints.push(86'400'000);
  times.append_from(ints);
  ASSERT_EQ(times.len(), 4u);
  EXPECT_EQ(times.get(0), Timestamp::from_millis(1));
  EXPECT_EQ(times.get(3), ts(1970, 1, 2, 0, 0));

  NullableColumn<double> doubles;
  doubles.push(1.0);
  OptionalColumn<std::string> texts;
  // A refused append throws and takes nothing from its source, as the length of doubles shows
  // below. Appending a column to itself is refused too, although the storage matches.
  EXPECT_THROW(ints.append_from(doubles), std::logic_error);
  EXPECT_THROW(texts.append_from(times), std::logic_error);
  EXPECT_THROW(ints.append_from(ints), std::logic_error);
  EXPECT_EQ(doubles.len(), 1u);

  // Nine storages for ten kinds.
  std::vector<StorageIdentity> identities;
  for (std::uint32_t code = 0; code < kPropertyTypeCount; ++code) {
    identities.push_back(make_property_column(*property_type_from_code(code))->storage_identity());
  }
  // This comparison must come before the sort, which breaks the link between a position and its
  // type code.
  EXPECT_EQ(identities[0], identities[9]);
  std::sort(identities.begin(), identities.end());
  EXPECT_EQ(std::unique(identities.begin(), identities.end()) - identities.begin(), 9);
}

// An empty string and false are present values, so absence cannot be encoded as either of them.
TEST(OptionalColumn, EmptyTextIsAValue) {
  OptionalColumn<std::string> texts;
  texts.push(std::string());
  texts.push(std::nullopt);
  ASSERT_TRUE(texts.get(0).has_value());
  EXPECT_EQ(*texts.get(0), "");
  EXPECT_FALSE(texts.get(1).has_value());

  OptionalColumn<bool> flags;
  flags.push(false);
  flags.push(true);
  flags.push(std::nullopt);
  EXPECT_EQ(flags.get(0), false);
  EXPECT_EQ(flags.get(1), true);
  EXPECT_EQ(flags.get(2), std::nullopt);
}

TEST(PropertyColumn, ReserveGrowsExactlyAndRefusesImpossibleCounts) {
  NullableColumn<double> column;
  column.push(1.0);
  // Room for 1000 more items makes 1001, and their mask needs 16 words, since 15 words cover only
  // 960 items.
  ASSERT_TRUE(column.reserve(1000));
  EXPECT_EQ(column.capacity(), 1001u);
  EXPECT_EQ(column.mask_capacity(), 16u);
  column.shrink_to_fit();
  EXPECT_EQ(column.capacity(), 1u);
  EXPECT_EQ(column.mask_capacity(), 1u);

  // A count from a damaged header: refused, the column is unchanged.
  std::vector<std::unique_ptr<PropertyColumn>> columns;
  for (std::uint32_t code = 0; code < kPropertyTypeCount; ++code) {
    columns.push_back(make_property_column(*property_type_from_code(code)));
  }
  for (auto& c : columns) {
    // An impossible count comes back as an error result, not as an exception, for every column
    // kind.
    auto refused = c->reserve(std::numeric_limits<std::size_t>::max());
    ASSERT_FALSE(refused) << property_type_name(c->property_type());
    EXPECT_NE(refused.error().message().find("Cannot reserve room"), std::string::npos);
    EXPECT_TRUE(c->is_empty());
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Below the size limit of a list but beyond any memory (sanitizer
  // allocators stop the process instead of failing such a request).
  auto huge = column.reserve(std::size_t{1} << 58);
  // 2^58 doubles would take 2^61 bytes. The failed allocation is reported the same way and the
  // stored item stays.
  EXPECT_FALSE(huge);
  EXPECT_EQ(column.len(), 1u);
#endif
}

// The source has room for 10,000 items, but the clone is sized by the 65 it holds, which need two
// mask words.
TEST(PropertyColumn, CloneHasExactlyTheMaskWordsItNeeds) {
  NullableColumn<std::int64_t> column;
  ASSERT_TRUE(column.reserve(10'000));
  for (int i = 0; i < 65; ++i) column.push(i);
  auto copy = column.clone_boxed();
  const auto& typed = static_cast<const NullableColumn<std::int64_t>&>(*copy);
  EXPECT_EQ(typed.mask_capacity(), 2u);
  EXPECT_EQ(typed.capacity(), 65u);
  EXPECT_EQ(items_of(typed), items_of(column));
}

TEST(Timestamp, StoresWholeMillisecondsTakenDownward) {
  struct Case {
    Timestamp time;
    std::int64_t millis;
    Timestamp read_back;
  };
  // In the third row the time lies 999.000001 ms before the epoch. Rounding down gives -1000, so
  // it reads back as the start of that second. The last row shows that year 0 exists: the end of
  // year -1 is one millisecond before it.
  const Case cases[] = {
      {ts(1970, 1, 1, 0, 0), 0, ts(1970, 1, 1, 0, 0)},
      {ts(1969, 12, 31, 86'399, 500'000'000), -500, ts(1969, 12, 31, 86'399, 500'000'000)},
      {ts(1969, 12, 31, 86'399, 999'999), -1000, ts(1969, 12, 31, 86'399, 0)},  // floor, not toward zero
      {ts(2024, 1, 1, 0, 400), 1'704'067'200'000, ts(2024, 1, 1, 0, 0)},
      {ts(2000, 2, 29, 3'661, 1'000'000), 951'786'061'001, ts(2000, 2, 29, 3'661, 1'000'000)},
      {ts(1900, 3, 1, 0, 0), -2'203'891'200'000, ts(1900, 3, 1, 0, 0)},
      {ts(1, 1, 1, 0, 0), -62'135'596'800'000, ts(1, 1, 1, 0, 0)},
      {ts(-1, 12, 31, 86'399, 999'000'000), -62'167'219'200'001, ts(-1, 12, 31, 86'399, 999'000'000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.time.to_millis(), c.millis) << c.time.to_string();
    EXPECT_EQ(Timestamp::from_millis(c.millis), c.read_back) << c.millis;
    // The column must store the same count that to_millis gives, and hand back the rounded time
    // rather than the pushed one.
    TimestampColumn column;
    column.push(c.time);
    EXPECT_EQ(column.counts().get(0), c.millis);
    EXPECT_EQ(column.get(0), c.read_back);
  }
  EXPECT_EQ(ts(1969, 12, 31, 86'399, 500'000'000).to_string(), "1969-12-31T23:59:59.500000000");

  // Every stored count reads back to itself, the extremes included.
  std::mt19937_64 random(7);
  // -86,400,000 is exactly one day before the epoch and 86,399,999 the last millisecond of the
  // first day, the two places where a wrong split into day and time would show.
  std::vector<std::int64_t> counts{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                   -1, 1, -86'400'000, 86'399'999};
  for (int i = 0; i < 2000; ++i) counts.push_back(static_cast<std::int64_t>(random()));
  for (const auto count : counts) {
    const Timestamp t = Timestamp::from_millis(count);
    EXPECT_EQ(t.to_millis(), count);
    // Taking a time apart and building it again must succeed even at the extreme counts, so create
    // may not refuse the partial days at either end of the range.
    EXPECT_EQ(Timestamp::create(t.date(), t.second_of_day(), t.nanosecond()), t);
  }
}

TEST(Timestamp, RefusesImpossibleValues) {
  // A century year is a leap year only when divisible by 400, so 1900 has no 29 February and 2000
  // has one.
  EXPECT_FALSE(Date::from_ymd(1900, 2, 29));
  EXPECT_TRUE(Date::from_ymd(2000, 2, 29));
  EXPECT_FALSE(Date::from_ymd(2023, 4, 31));
  EXPECT_FALSE(Date::from_ymd(2023, 13, 1));
  EXPECT_FALSE(Date::from_ymd(2023, 0, 1));
  const Date day = *Date::from_ymd(2023, 1, 1);
  // Seconds run from 0 to 86,399 and nanoseconds from 0 to 999,999,999, which leaves no room for a
  // leap second.
  EXPECT_FALSE(Timestamp::create(day, 86'400, 0));
  EXPECT_FALSE(Timestamp::create(day, 0, 1'000'000'000));
  // Beyond the 64-bit millisecond range (about 292 million years).
  EXPECT_FALSE(Timestamp::create(*Date::from_ymd(300'000'000, 1, 1), 0, 0));
  EXPECT_FALSE(Timestamp::create(*Date::from_ymd(-300'000'000, 1, 1), 0, 0));
  // 1 January 2000 is day 10,957; adding 31 days of January and 29 of February gives 11,017.
  EXPECT_EQ(Date::from_ymd(2000, 3, 1)->days_since_epoch(), 11'017);
  EXPECT_EQ(Date::from_days_since_epoch(-719'528), *Date::from_ymd(0, 1, 1));
}

TEST(PropertyType, CodesAndNames) {
  for (std::uint32_t code = 0; code < kPropertyTypeCount; ++code) {
    const auto type = property_type_from_code(code);
    ASSERT_TRUE(type);
    // The code is the enumerator's own number, so reordering the enumerators would change what a
    // code means.
    EXPECT_EQ(static_cast<std::uint32_t>(*type), code);
    EXPECT_EQ(make_property_column(*type)->property_type(), *type);
  }
  // The valid codes are 0 to 9, so 10 is the first one refused.
  EXPECT_FALSE(property_type_from_code(10));
  EXPECT_EQ(property_type_name(PropertyType::VecFloat32), "VecFloat32");
}

}  // namespace
}  // namespace oxa::geometry
