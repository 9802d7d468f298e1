// Start-up: turns the configuration into the one App of the process.
#pragma once

#include <memory>

#include "app.hpp"
#include "config.hpp"
#include "error.hpp"

namespace boot {

// The data key, from TALLYROOM_DATA_KEY or, outside production, from "master.key" in the
// data directory (created on first use, mode 0600).
Result<Key> data_key(const Config& config);

// The data key, the database opened and migrated, the one HTTP client, the providers, the
// calendar settings, the clock, and App.
Result<std::shared_ptr<App>> build(Config config);

}  // namespace boot
