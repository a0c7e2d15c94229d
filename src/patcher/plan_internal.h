// The verification plan with an explicit number of hashing threads, for tests
// and benchmarks. `PlanWithContext` uses one per core (at most eight). With one
// worker, files are hashed in turn on the calling thread; with more, files are
// hashed ahead on worker threads while statuses, the first failure and every
// progress call still come from the calling thread, in index order.
#pragma once

#include "patcher/patcher.h"

namespace patcher {

common::Result<std::vector<FileStatus>> planWithWorkers(const common::ContextPtr& ctx, const std::string& root,
                                                        const std::vector<manifest::ClientFile>& files,
                                                        const ProgressFunc& progress, int workers);

}  // namespace patcher
