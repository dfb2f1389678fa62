// What the diagnostic listing reads of an entry, on both backends (the Win32
// one under Wine).
#include "platform/entries.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/folders.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

TEST(Entries, DetailsAndListing) {
    test::TempDir dir;
    const std::string file = joinPath(dir.path, "a.txt");
    test::writeFile(file, "12345");
    ASSERT_FALSE(makeFolder(joinPath(dir.path, "sub")));

    EntryDetails d = entryDetails(file);
    ASSERT_FALSE(d.err) << d.err.text();
    EXPECT_EQ(d.kind, EntryKind::file);
    EXPECT_EQ(d.size, 5u);
    EXPECT_GE(d.modified.year, 2024);
    EXPECT_FALSE(d.cloud);
    EXPECT_EQ(entryDetails(joinPath(dir.path, "sub")).kind, EntryKind::directory);
    EntryDetails missing = entryDetails(joinPath(dir.path, "none"));
    EXPECT_EQ(missing.kind, EntryKind::missing);
    EXPECT_FALSE(missing.err);

    auto names = listFolder(dir.path, 10);
    ASSERT_FALSE(names.err) << names.err.text();
    std::sort(names.value.begin(), names.value.end());
    EXPECT_EQ(names.value, (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_TRUE(listFolder(joinPath(dir.path, "none"), 10).err);
}

// A folder stuffed with entries is refused once it holds more than the cap,
// not read to its end; exactly the cap is still a listing.
TEST(Entries, ListingIsRefusedPastItsCap) {
    test::TempDir dir;
    for (const char* name : {"a", "b", "c"})
        test::writeFile(joinPath(dir.path, name), name);
    struct Case {
        std::size_t cap;
        bool refused;
    } cases[] = {{3, false}, {4, false}, {2, true}, {0, true}};
    for (const Case& c : cases) {
        auto names = listFolder(dir.path, c.cap);
        if (c.refused) {
            EXPECT_TRUE(names.err.is("FOLDER_LIST_CAP")) << c.cap << ": " << names.err.text();
            continue;
        }
        ASSERT_FALSE(names.err) << c.cap << ": " << names.err.text();
        EXPECT_EQ(names.value.size(), 3u) << c.cap;
    }
    test::TempDir empty;
    auto none = listFolder(empty.path, 0);
    EXPECT_FALSE(none.err) << none.err.text();
    EXPECT_TRUE(none.value.empty());
}

}  // namespace
}  // namespace kestrive
