// What a start takes up of the aggregation saved beside the history: only our own whole state,
// counted from this very history file.

#include "sampling/saved_aggregation_file.h"

#include "support/other_user.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

DrainSnapshot reading(double unixSeconds, double watts) {
    DrainSnapshot s;
    s.timestamp = Date::fromUnixSeconds(unixSeconds);
    s.totalDischargeW = watts;
    ProcessDrain p;
    p.pid = 7;
    p.name = "/usr/bin/app";
    p.canonicalName = "app";
    p.drainW = watts / 2;
    s.processes.push_back(p);
    s.hidden.push_back(HiddenDrain{HiddenDrainKind::dockerContainer, "db", 0.5});
    s.powerContext = PowerUsageContext{true, 70.0};
    return s;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// line can read the file. It follows links and truncates what it finds.
void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class SavedAggregationFileTest : public ::testing::Test {
protected:
    SavedAggregationFileTest() {
        // mkdtemp() fills in the X's in place, so this must be a writable array. The folder it
        // makes is 0700, which matters because load() and save() refuse a folder others may write
        // to.
        char pattern[] = "/tmp/voltaro-saved-aggregation-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        database_ = folder_ + "/battery_history.sqlite";
        writeAll(database_, "history");
        // Readings 5 s apart, cycling through 8, 9 and 10 W: the last, i = 199, falls 995 s after
        // the first.
        for (int i = 0; i < 200; ++i) {
            store_.ingest(reading(1'700'000'000.0 + 5.0 * i, 8.0 + i % 3));
        }
        // The tests dereference savedState() unchecked, so the store has to be complete before
        // they run.
        store_.markComplete();
    }
    ~SavedAggregationFileTest() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string folder_;
    std::string database_;
    FrontendAggregationStore store_;
};

TEST_F(SavedAggregationFileTest, OnlyOurWholeStateOfThisHistoryIsTakenUp) {
    const SavedAggregationFile file(SavedAggregationFile::besideDatabase(database_), database_);
    ASSERT_EQ(file.path(), folder_ + "/aggregation_state.json");
    EXPECT_FALSE(file.load()) << "nothing saved yet";
    ASSERT_TRUE(file.save(*store_.savedState()));
    const std::string saved = readAll(file.path());
    const auto loaded = file.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(FrontendAggregationStore::encodeSavedState(*loaded),
              FrontendAggregationStore::encodeSavedState(*store_.savedState()));

    // Edits a fresh copy of the good text, first match only, so damage never adds up between
    // cases. Replacing a key with itself plus digits puts them before the old value: a slot of 12
    // becomes 999912.
    const auto replaceText = [&](const std::string& from, const std::string& to) {
        std::string text = saved;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        // replace() throws when given npos.
        if (at != std::string::npos) {
            text.replace(at, from.size(), to);
        }
        writeAll(file.path(), text);
    };
    const std::string other = folder_ + "/elsewhere.json";
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    // The first line of the file ties it to its history and the JSON follows, so these cases can
    // spoil either part alone.
    const Case cases[] = {
        {"cut short", [&] { writeAll(file.path(), saved.substr(0, saved.size() / 2)); }},
        {"not JSON", [&] { writeAll(file.path(), saved.substr(0, saved.find('\n') + 1) + "]["); }},
        {"another history file's",
         [&] { writeAll(file.path(), "1 2\n" + saved.substr(saved.find('\n') + 1)); }},
        {"another version", [&] { replaceText("\"version\":1", "\"version\":2"); }},
        {"a bucket outside its period", [&] { replaceText("\"slot\":", "\"slot\":9999"); }},
        {"a bucket out of its place", [&] { replaceText("\"start\":", "\"start\":1"); }},
        {"a figure that is not a number", [&] { replaceText("\"wh\":[", "\"wh\":[\"x\","); }},
        {"a link to a saved state",
         [&] {
             // The link leads to a good state, so the link itself has to be the reason for
             // refusal.
             writeAll(other, saved);
             fs::remove(file.path());
             fs::create_symlink(other, file.path());
         }},
        {"a FIFO",
         [&] {
             fs::remove(file.path());
             ASSERT_EQ(::mkfifo(file.path().c_str(), 0600), 0);
         }},
        {"larger than a saved state can be",
         [&] {
             writeAll(file.path(), saved);
             fs::resize_file(file.path(), SavedAggregationFile::maximumBytes + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // The case before may have left a link or a FIFO here: writing would go through the link,
        // or wait for a reader of the FIFO.
        fs::remove(file.path(), ignored);
        writeAll(file.path(), saved);
        c.damage();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(file.load());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }

    // A whole state of another user's in its place is not ours to take up (tried as root, who
    // can give the file away).
    if (::geteuid() == 0) {
        fs::remove(file.path());
        writeAll(file.path(), saved);
        ::chmod(file.path().c_str(), 0600);
        ASSERT_EQ(::chown(file.path().c_str(), testing::kAnotherUser, testing::kAnotherUser), 0);
        EXPECT_FALSE(file.load());
    }

    // The history made anew in the same place is another file.
    fs::remove(file.path());
    ASSERT_TRUE(file.save(*store_.savedState()));
    // Shows the state loads before the history is swapped, so the refusal below comes from the
    // swap.
    ASSERT_TRUE(file.load());
    const std::string copy = database_ + ".new";
    // The copy has the same bytes but is a different file, so comparing contents would not notice
    // the change.
    fs::copy_file(database_, copy);
    fs::rename(copy, database_);
    EXPECT_FALSE(file.load());

    // Removed, nothing is taken up; a store still counting its history saves nothing.
    ASSERT_TRUE(file.save(*store_.savedState()));
    file.remove();
    EXPECT_FALSE(fs::exists(file.path()));
    store_.reset({reading(1'700'000'000.0, 5.0)});
    EXPECT_FALSE(store_.savedState());
}

TEST_F(SavedAggregationFileTest, SavingReplacesTheFileWholeAndPrivately) {
    const SavedAggregationFile file(SavedAggregationFile::besideDatabase(database_), database_);
    // A file planted where the next copy is written is not written through.
    const std::string planted = folder_ + "/planted";
    writeAll(planted, "theirs");
    fs::create_symlink(planted, file.path() + ".new");
    ASSERT_TRUE(file.save(*store_.savedState()));
    EXPECT_EQ(readAll(planted), "theirs");
    struct stat st {};
    // lstat() does not follow links, so a link left at this path would fail the regular file
    // check.
    ASSERT_EQ(::lstat(file.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(file.path() + ".new"));
    // Nothing is kept or taken up in a folder others may write to.
    ::chmod(folder_.c_str(), 0777);
    EXPECT_FALSE(file.load());
    EXPECT_FALSE(file.save(*store_.savedState()));
    ::chmod(folder_.c_str(), 0700);
    // With no history file there is nothing to tie the state to.
    fs::remove(database_);
    // The folder is private again, leaving the missing history as the cause.
    EXPECT_FALSE(file.save(*store_.savedState()));
}

} // namespace
} // namespace voltaro
