/*
 * Keeps a chain of heap-allocated entries, updating head, tail and count together. Remove() first
 * asks Contains(), which compares addresses along the chain, so an entry of another list is
 * refused before its links are read.
 */
#include "api/qc_list.h"

namespace quillet::api {

QcListEntry* QcList::AddTail(void* item) {
    if (item == nullptr) return nullptr;
    auto* entry = new QcListEntry{item, nullptr, tail_};
    if (tail_ != nullptr) {
        tail_->next = entry;
    } else {
        head_ = entry;
    }
    tail_ = entry;
    ++count_;
    return entry;
}

void QcList::RemoveAll() {
    while (head_ != nullptr) {
        // The link is read before the entry holding it is freed.
        QcListEntry* next = head_->next;
        delete head_;
        head_ = next;
        --count_;
    }
    tail_ = nullptr;
    count_ = 0;
}

bool QcList::Contains(const QcListEntry* entry) const {
    if (entry == nullptr) return false;
    for (const QcListEntry* e = head_; e != nullptr; e = e->next) {
        if (e == entry) return true;
    }
    return false;
}

bool QcList::Remove(QcListEntry* entry) {
    if (!Contains(entry)) return false;
    // An entry without a neighbour on one side is that end of the list; removing the sole entry
    // sets both head_ and tail_ to null.
    if (entry->prev != nullptr) {
        entry->prev->next = entry->next;
    } else {
        head_ = entry->next;
    }
    if (entry->next != nullptr) {
        entry->next->prev = entry->prev;
    } else {
        tail_ = entry->prev;
    }
    delete entry;
    --count_;
    return true;
}

}  // namespace quillet::api
