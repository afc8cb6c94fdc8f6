#pragma once

#include "sampling/frontend_aggregation_store.h"

#include <optional>
#include <string>

namespace voltaro {

// The aggregation's data saved in the user's private history folder, so that a start does not
// count the whole stored week again. A saved state is taken up only for the history file it was
// counted from (the same file, not one set aside and made anew) and only when it reads whole;
// anything else is as if nothing was saved.
class SavedAggregationFile {
public:
    SavedAggregationFile(std::string path, std::string databasePath);

    // The file's place beside the history database.
    static std::string besideDatabase(const std::string& databasePath);

    std::optional<FrontendAggregationStore::SavedState> load() const;
    // Replaces the file whole (a reader never meets half of it). False when it was not written.
    bool save(const FrontendAggregationStore::SavedState& state) const;
    void remove() const;

    const std::string& path() const { return path_; }

    // Files larger than this are not ours to read (a saved week is a few megabytes).
    static constexpr std::size_t maximumBytes = std::size_t{64} << 20;

private:
    std::string path_;
    std::string databasePath_;
};

} // namespace voltaro
