// The catalogue as the import jobs' Store, for an Engine over it.
#pragma once

#include "catalogue/catalogue.h"
#include "jobs/job.h"

namespace zelvane::catalogue {

class CatalogueJobStore final : public jobs::Store {
public:
  // How the write that puts a job at a stage reaches the disk; every write
  // is flushed without a rule.
  using DurabilityRule = Durability (*)(std::string_view stage);
  explicit CatalogueJobStore(Catalogue& c, DurabilityRule rule = nullptr) : c_(&c), rule_(rule) {}
  base::Status CreateJob(const base::Context& ctx, const jobs::Record& record) override {
    return c_->CreateJob(ctx, record, durabilityOf(record.Stage));
  }
  base::Result<jobs::Record> GetJob(const base::Context& ctx, std::string_view id) override {
    return c_->GetJob(ctx, id);
  }
  base::Result<std::vector<jobs::Record>> ListIncompleteJobs(const base::Context& ctx) override {
    return c_->ListIncompleteJobs(ctx);
  }
  base::Status TransitionJob(const base::Context& ctx, const jobs::Record& record, std::string_view fromStage,
                             std::uint64_t fromSequence) override {
    return c_->TransitionJob(ctx, record, fromStage, fromSequence, durabilityOf(record.Stage));
  }

private:
  Durability durabilityOf(std::string_view stage) const { return rule_ ? rule_(stage) : Durability::Flushed; }
  Catalogue* c_;
  DurabilityRule rule_;
};

}  // namespace zelvane::catalogue
