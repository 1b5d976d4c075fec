// QcList: a doubly linked list of untyped item pointers. It does not own its
// items; removing entries never touches them.
#pragma once

namespace quillet::api {

struct QcListEntry {
    void* item = nullptr;
    QcListEntry* next = nullptr;
    QcListEntry* prev = nullptr;
};

class QcList {
public:
    QcList() = default;
    QcList(const QcList&) = delete;
    QcList& operator=(const QcList&) = delete;
    ~QcList() { RemoveAll(); }

    // Links a new entry after the tail; nullptr (and no entry) for no item.
    QcListEntry* AddTail(void* item);
    // Unlinks and frees every entry from the head on.
    void RemoveAll();
    // Unlinks and frees one entry of this list; false when it is not one.
    bool Remove(QcListEntry* entry);
    // True when entry is one of this list's entries.
    bool Contains(const QcListEntry* entry) const;

    QcListEntry* head() const { return head_; }
    QcListEntry* tail() const { return tail_; }
    int count() const { return count_; }

private:
    QcListEntry* head_ = nullptr;
    QcListEntry* tail_ = nullptr;
    int count_ = 0;
};

}  // namespace quillet::api
