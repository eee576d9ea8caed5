// How a write's commit reaches the disk.
#pragma once

namespace zelvane::catalogue {

// Flushed: the log is flushed before the commit returns (the connection's
// own setting). Ordered: the commit is written to the log but not flushed.
// It survives a crash of the process; after a power cut the log comes back
// as a prefix of its commits, so an ordered commit is kept together with
// everything committed before it, or lost together with the ordered
// commits after it, and the next flushed commit (anyone's) makes it
// durable. Meant for a step whose loss the caller redoes from the state
// before it. Only a write-ahead log keeps that order: in any other journal
// mode an ordered commit is flushed like any other.
enum class Durability { Flushed, Ordered };

}  // namespace zelvane::catalogue
