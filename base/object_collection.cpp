#include "base/object_collection.h"

#include <string>
#include <unordered_set>

namespace base {

ListIndexError::ListIndexError(int index)
    : std::out_of_range("List index out of bounds (" + std::to_string(index) + ")"), index_(index) {}

void ObjectCollection::Check(int index, int limit) const {
  if (index < 0 || index >= limit) throw ListIndexError(index);
}

void ObjectCollection::Put(int index, CollectionItem* item) {
  Check(index, Size());
  items_[static_cast<size_t>(index)] = item;
}

CollectionItem* ObjectCollection::Get(int index) const {
  Check(index, Size());
  return items_[static_cast<size_t>(index)];
}

int ObjectCollection::Count() const { return Size(); }

// The bounds checks use the list's own size, not the overridable Count, so
// that no override can lead them past the end of the list.
int ObjectCollection::Size() const { return static_cast<int>(items_.size()); }

void ObjectCollection::Clear() { items_.clear(); }

void ObjectCollection::FreeAll() {
  // Objects held twice are deleted once: deleting one twice would corrupt
  // the heap of the host program. The loop runs over a copy so that a
  // destructor that touches this collection cannot invalidate it.
  const std::vector<CollectionItem*> items = items_;
  std::unordered_set<CollectionItem*> deleted;
  for (CollectionItem* item : items) {
    if (item != nullptr && deleted.insert(item).second) delete item;
  }
  Clear();
}

int ObjectCollection::Add(CollectionItem* item) {
  items_.push_back(item);
  return Size() - 1;
}

void ObjectCollection::Insert(int index, CollectionItem* item) {
  Check(index, Size() + 1);
  items_.insert(items_.begin() + index, item);
}

int ObjectCollection::IndexOf(const CollectionItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] == item) return static_cast<int>(i);
  }
  return -1;
}

void ObjectCollection::Remove(CollectionItem* item) { Delete(IndexOf(item)); }

void ObjectCollection::Delete(int index) {
  Check(index, Size());
  items_.erase(items_.begin() + index);
}

}  // namespace base
