// A photo folder changed with the shell's cp, mv and rm between scans, and
// after each scan the whole of the files, reports and photos tables read
// back with the sqlite3 tool and set against the rows written out by hand.

#include <cstdlib>

#include "apply_support.hpp"

namespace qor_library::scan::testing {
namespace {

class StateTableTest : public ApplyTest {
 protected:
  // Runs a shell command in the photo folder.
  void sh(const std::string& command) {
    const std::string line = "cd '" + root().string() + "' && " + command;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  // A photo of that content, here, with a name to tell it by.
  void known_photo(std::string_view bytes, std::string name) {
    qor_library::index::PhotoRow p;
    p.hash = hash_of(bytes);
    p.size = bytes.size();
    p.media = 1;
    p.mime = "image/jpeg";
    p.original_name = std::move(name);
    p.source = 1;
    p.status = qor_library::index::photo_status::kHere;
    ASSERT_TRUE(ix().upsert_photo(p).has_value());
  }

  // Scans at `at` and gives the three tables as the sqlite3 tool prints
  // them.
  std::string scan_at(std::int64_t at) {
    clock->set_wall_ms(static_cast<std::uint64_t>(at));
    EXPECT_TRUE(scan().has_value());
    return sql(
        "select rel_path,state,gone_since_ms from files order by rel_path;"
        "select kind,rel_path,answered_ms from reports order by id;"
        "select original_name,status from photos order by original_name");
  }

  // Files outside the photo folder to copy in from.
  fs::path outside(const std::string& name, std::string_view bytes, std::int64_t mtime_ms) {
    const fs::path p = store_.path() / name;
    qor_testkit::write_file(p, bytes);
    set_mtime(p, mtime_ms);
    return p;
  }

 private:
  qor_testkit::TempDir store_{"qor-state-table-store"};
};

std::string t(std::int64_t ms) { return std::to_string(ms); }

TEST_F(StateTableTest, RowsFollowTheShellsChanges) {
  const std::string a = jpeg("a");
  const std::string b = jpeg("b");
  const std::string b_edited = jpeg("b, edited");
  const std::string c = "notes, no photo";
  const fs::path a_kept = outside("a.jpg", a, kFileTime);
  const fs::path b_kept = outside("b.jpg", b, kFileTime + 7000);
  const fs::path b_new = outside("b-edited.jpg", b_edited, kFileTime + 5000);
  const fs::path c_kept = outside("c.txt", c, kFileTime);
  known_photo(a, "A");
  known_photo(b, "B");
  put("Grandma/a.jpg", a, kFileTime);
  put("Grandma/b.jpg", b, kFileTime);
  put("Grandma/c.txt", c, kFileTime);
  const std::int64_t t0 = now();

  // New files: present; the one without a photo is reported.
  EXPECT_EQ(scan_at(t0),
            "[{\"rel_path\":\"Grandma/a.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/b.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/c.txt\",\"state\":1,\"gone_since_ms\":null}]\n"
            "[{\"kind\":3,\"rel_path\":\"Grandma/c.txt\",\"answered_ms\":null}]\n"
            "[{\"original_name\":\"A\",\"status\":1},\n"
            "{\"original_name\":\"B\",\"status\":1}]\n");

  // A move, a copy and a removal.
  sh("mkdir Grandma/trip && mv Grandma/a.jpg Grandma/trip/a.jpg && cp -p Grandma/b.jpg "
     "Grandma/b2.jpg && "
     "rm Grandma/c.txt");
  const std::int64_t t1 = t0 + 60'000;
  EXPECT_EQ(scan_at(t1),
            "[{\"rel_path\":\"Grandma/b.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/b2.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/c.txt\",\"state\":2,\"gone_since_ms\":" +
                t(t1) +
                "},\n"
                "{\"rel_path\":\"Grandma/trip/a.jpg\",\"state\":1,\"gone_since_ms\":null}]\n"
                "[{\"kind\":3,\"rel_path\":\"Grandma/c.txt\",\"answered_ms\":null}]\n"
                "[{\"original_name\":\"A\",\"status\":1},\n"
                "{\"original_name\":\"B\",\"status\":1}]\n");

  // A photo's file edited in place, and the only copy of another removed.
  sh("cp -p '" + b_new.string() + "' Grandma/b.jpg && rm Grandma/trip/a.jpg");
  const std::int64_t t2 = t1 + 60'000;
  EXPECT_EQ(scan_at(t2),
            "[{\"rel_path\":\"Grandma/b.jpg\",\"state\":4,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/b2.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/c.txt\",\"state\":2,\"gone_since_ms\":" +
                t(t1) +
                "},\n"
                "{\"rel_path\":\"Grandma/trip/a.jpg\",\"state\":2,\"gone_since_ms\":" +
                t(t2) +
                "}]\n"
                "[{\"kind\":3,\"rel_path\":\"Grandma/c.txt\",\"answered_ms\":null},\n"
                "{\"kind\":2,\"rel_path\":\"Grandma/b.jpg\",\"answered_ms\":null}]\n"
                "[{\"original_name\":\"A\",\"status\":1},\n"
                "{\"original_name\":\"B\",\"status\":1}]\n");

  // Ten minutes after the first removal: missing, with no photo to miss;
  // the second has been gone nine minutes.
  const std::int64_t t3 = t1 + 10 * 60'000;
  EXPECT_EQ(scan_at(t3),
            "[{\"rel_path\":\"Grandma/b.jpg\",\"state\":4,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/b2.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/c.txt\",\"state\":3,\"gone_since_ms\":" +
                t(t1) +
                "},\n"
                "{\"rel_path\":\"Grandma/trip/a.jpg\",\"state\":2,\"gone_since_ms\":" +
                t(t2) +
                "}]\n"
                "[{\"kind\":3,\"rel_path\":\"Grandma/c.txt\",\"answered_ms\":null},\n"
                "{\"kind\":2,\"rel_path\":\"Grandma/b.jpg\",\"answered_ms\":null}]\n"
                "[{\"original_name\":\"A\",\"status\":1},\n"
                "{\"original_name\":\"B\",\"status\":1}]\n");

  // The photo's only file missing: the photo is missing and reported.
  const std::int64_t t4 = t2 + 10 * 60'000;
  EXPECT_EQ(scan_at(t4),
            "[{\"rel_path\":\"Grandma/b.jpg\",\"state\":4,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/b2.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/c.txt\",\"state\":3,\"gone_since_ms\":" +
                t(t1) +
                "},\n"
                "{\"rel_path\":\"Grandma/trip/a.jpg\",\"state\":3,\"gone_since_ms\":" +
                t(t2) +
                "}]\n"
                "[{\"kind\":3,\"rel_path\":\"Grandma/c.txt\",\"answered_ms\":null},\n"
                "{\"kind\":2,\"rel_path\":\"Grandma/b.jpg\",\"answered_ms\":null},\n"
                "{\"kind\":1,\"rel_path\":\"Grandma/trip/a.jpg\",\"answered_ms\":null}]\n"
                "[{\"original_name\":\"A\",\"status\":3},\n"
                "{\"original_name\":\"B\",\"status\":1}]\n");

  // The missing content copied back under another name takes its old row
  // over and brings the photo back; a rename follows its file.
  sh("cp -p '" + a_kept.string() + "' Grandma/again.jpg && mv Grandma/b2.jpg Grandma/b3.jpg");
  const std::int64_t t5 = t4 + 60'000;
  EXPECT_EQ(scan_at(t5),
            "[{\"rel_path\":\"Grandma/again.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/b.jpg\",\"state\":4,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/b3.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/c.txt\",\"state\":3,\"gone_since_ms\":" +
                t(t1) +
                "}]\n"
                "[{\"kind\":3,\"rel_path\":\"Grandma/c.txt\",\"answered_ms\":null},\n"
                "{\"kind\":2,\"rel_path\":\"Grandma/b.jpg\",\"answered_ms\":null},\n"
                "{\"kind\":1,\"rel_path\":\"Grandma/trip/a.jpg\",\"answered_ms\":" +
                t(t5) +
                "}]\n"
                "[{\"original_name\":\"A\",\"status\":1},\n"
                "{\"original_name\":\"B\",\"status\":1}]\n");

  // A missing file back at its own path, and the edited photo's file given
  // its first content back: both present again.
  sh("cp -p '" + c_kept.string() + "' Grandma/c.txt && cp -p '" + b_kept.string() +
     "' Grandma/b.jpg");
  const std::int64_t t6 = t5 + 60'000;
  EXPECT_EQ(scan_at(t6),
            "[{\"rel_path\":\"Grandma/again.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/b.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/b3.jpg\",\"state\":1,\"gone_since_ms\":null},\n"
            "{\"rel_path\":\"Grandma/c.txt\",\"state\":1,\"gone_since_ms\":null}]\n"
            "[{\"kind\":3,\"rel_path\":\"Grandma/c.txt\",\"answered_ms\":null},\n"
            "{\"kind\":2,\"rel_path\":\"Grandma/b.jpg\",\"answered_ms\":null},\n"
            "{\"kind\":1,\"rel_path\":\"Grandma/trip/a.jpg\",\"answered_ms\":" +
                t(t5) +
                "}]\n"
                "[{\"original_name\":\"A\",\"status\":1},\n"
                "{\"original_name\":\"B\",\"status\":1}]\n");

  // Nothing changed: nothing moves.
  const std::string settled = sql("select * from files order by id");
  scan_at(t6 + 60'000);
  EXPECT_EQ(sql("select * from files order by id"), settled);
}

}  // namespace
}  // namespace qor_library::scan::testing
