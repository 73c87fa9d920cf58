#pragma once

#include <QHashFunctions>
#include <QString>

#include <cstddef>
#include <vector>

// Identifier -> slot of the scan list, as a flat open-addressing table of
// hashes. A probe compares stored hashes only and confirms a match against
// the record in the slot, which the intake reads anyway: unlike a table of
// string keys, a look-up costs no extra cache miss on a key's text, which is
// what dominates with a hundred thousand listed devices.
class DeviceSlotIndex {
 public:
  // The slot holding `id`, or -1. `idAt(slot)` gives the identifier in a slot.
  template <class IdAt>
  qsizetype find(const QString& id, IdAt idAt) const {
    if (table_.empty()) return -1;
    const std::size_t hash = qHash(id);
    for (std::size_t i = hash & mask(); table_[i].slot >= 0; i = (i + 1) & mask()) {
      if (table_[i].hash == hash && idAt(table_[i].slot) == id) return table_[i].slot;
    }
    return -1;
  }

  // `id` must not be in the index yet.
  void insert(const QString& id, qsizetype slot) {
    if ((count_ + 1) * 2 > table_.size()) grow();
    place({qHash(id), slot});
    ++count_;
  }

 private:
  struct Entry {
    std::size_t hash = 0;
    qsizetype slot = -1;  // -1: empty
  };

  std::size_t mask() const { return table_.size() - 1; }

  void place(Entry entry) {
    std::size_t i = entry.hash & mask();
    while (table_[i].slot >= 0) i = (i + 1) & mask();
    table_[i] = entry;
  }

  void grow() {
    std::vector<Entry> old = std::move(table_);
    table_.assign(old.empty() ? 64 : old.size() * 2, Entry{});
    for (const Entry& entry : old) {
      if (entry.slot >= 0) place(entry);
    }
  }

  std::vector<Entry> table_;
  std::size_t count_ = 0;
};
