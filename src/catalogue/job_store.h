// The catalogue as the import jobs' Store, for an Engine over it.
#pragma once

#include "catalogue/catalogue.h"
#include "jobs/job.h"

namespace zelvane::catalogue {

class CatalogueJobStore final : public jobs::Store {
public:
  explicit CatalogueJobStore(Catalogue& c) : c_(&c) {}
  base::Status CreateJob(const base::Context& ctx, const jobs::Record& record) override {
    return c_->CreateJob(ctx, record);
  }
  base::Result<jobs::Record> GetJob(const base::Context& ctx, std::string_view id) override {
    return c_->GetJob(ctx, id);
  }
  base::Result<std::vector<jobs::Record>> ListIncompleteJobs(const base::Context& ctx) override {
    return c_->ListIncompleteJobs(ctx);
  }
  base::Status TransitionJob(const base::Context& ctx, const jobs::Record& record, std::string_view fromStage,
                             std::uint64_t fromSequence) override {
    return c_->TransitionJob(ctx, record, fromStage, fromSequence);
  }

private:
  Catalogue* c_;
};

}  // namespace zelvane::catalogue
