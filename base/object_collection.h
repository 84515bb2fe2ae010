// object_collection.h - an ordered list of object pointers with overridable
// operations.
//
// The attachment and action lists of message delivery keep their objects in
// an ObjectCollection. The collection does not own its items: destroying it
// or calling Clear releases the list only; FreeAll deletes the items.
//
//   ObjectCollection list;
//   list.Add(new Attachment(...));      // returns the index, 0
//   auto* a = static_cast<Attachment*>(list.Get(0));
//   list.FreeAll();                     // deletes every item, then Clear()
//
// Policies for the whole file:
// - Items derive from CollectionItem (virtual destructor) so that FreeAll can
//   delete them; null pointers may be stored and are skipped by FreeAll.
// - Every operation is virtual; FreeAll calls Clear and Remove calls IndexOf
//   and Delete through the virtual table, so an override is honoured.
// - An index outside the valid range throws ListIndexError (the one
//   exception of this module); nothing else throws apart from std::bad_alloc.
// - No locking: a collection is used by one thread at a time. Pointers
//   returned by Get stay valid as long as the object lives, independent of
//   the list.
#pragma once

#include <stdexcept>
#include <vector>

namespace base {

// Base of the objects a collection holds.
class CollectionItem {
 public:
  virtual ~CollectionItem() = default;
};

// An index outside the valid range; what() is "List index out of bounds (N)".
class ListIndexError : public std::out_of_range {
 public:
  explicit ListIndexError(int index);
  int index() const { return index_; }

 private:
  int index_;
};

class ObjectCollection {
 public:
  ObjectCollection() = default;
  // Releases the list; the items are not deleted.
  virtual ~ObjectCollection() = default;
  // A copy would share the items, and FreeAll of both would delete them twice.
  ObjectCollection(const ObjectCollection&) = delete;
  ObjectCollection& operator=(const ObjectCollection&) = delete;

  // Replaces the item at `index` (0 <= index < Count) without deleting the
  // old one. Throws ListIndexError otherwise (nothing changes).
  virtual void Put(int index, CollectionItem* item);
  // The item at `index` (0 <= index < Count); throws ListIndexError otherwise.
  virtual CollectionItem* Get(int index) const;
  // The number of items.
  virtual int Count() const;
  // Empties the list without deleting the items.
  virtual void Clear();
  // Deletes every item from index 0 to the last (null pointers skipped, an
  // object held more than once deleted once), then calls Clear().
  virtual void FreeAll();
  // Appends `item` (duplicates allowed) and returns its index.
  virtual int Add(CollectionItem* item);
  // Inserts `item` before position `index` (0 <= index <= Count); throws
  // ListIndexError otherwise (nothing changes).
  virtual void Insert(int index, CollectionItem* item);
  // The index of the first pointer equal to `item`, or -1.
  virtual int IndexOf(const CollectionItem* item) const;
  // IndexOf(item), then Delete of that index; the object is not deleted.
  // Throws ListIndexError(-1) when `item` is not in the collection.
  virtual void Remove(CollectionItem* item);
  // Removes the pointer at `index` (0 <= index < Count); later items move
  // down by one; the object is not deleted. Throws ListIndexError otherwise.
  virtual void Delete(int index);

 private:
  int Size() const;
  void Check(int index, int limit) const;

  std::vector<CollectionItem*> items_;
};

}  // namespace base
