// Owning holders: qv_ptr (one object, owned or borrowed), qv_ptr_set (a vector
// or list of pointers owning every element), qv_ptr_map (a map owning every
// value) and qv_buff (a heap array with its count). An element taken out with
// the container's own operations is not deleted: whoever removes it owns it.
#pragma once

#include <cstddef>

namespace qvCODE {

template <class T>
class qv_ptr {
public:
    qv_ptr(T* p, bool owned) : p_(p), owned_(owned) {}
    virtual ~qv_ptr() {
        if (p_ && owned_) delete p_;
    }
    qv_ptr(const qv_ptr&) = delete;
    qv_ptr& operator=(const qv_ptr&) = delete;

    T* get() const { return p_; }
    bool owned() const { return owned_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_;
    bool owned_;
};

// C is a std::vector or std::list of pointers; elements are deleted in
// container order (document order for the configuration objects).
template <class C>
class qv_ptr_set : public C {
public:
    qv_ptr_set() = default;
    virtual ~qv_ptr_set() { clear_owned(); }
    qv_ptr_set(const qv_ptr_set&) = delete;
    qv_ptr_set& operator=(const qv_ptr_set&) = delete;

    // Deletes every non-null element and empties the container.
    void clear_owned() {
        for (auto it = C::begin(); it != C::end(); ++it) {
            if (*it) delete *it;
        }
        C::clear();
    }
};

// M is a std::map from a key to a pointer; values are deleted in key order.
template <class M>
class qv_ptr_map : public M {
public:
    qv_ptr_map() = default;
    virtual ~qv_ptr_map() { clear_owned(); }
    qv_ptr_map(const qv_ptr_map&) = delete;
    qv_ptr_map& operator=(const qv_ptr_map&) = delete;

    void clear_owned() {
        for (auto it = M::begin(); it != M::end(); ++it) {
            if (it->second) delete it->second;
        }
        M::clear();
    }
};

// A heap array of count elements, contents not initialised; element_size is 1
// for the char and unsigned char buffers of the system.
template <class T>
class qv_buff {
public:
    explicit qv_buff(int count) : data(count > 0 ? new T[count] : nullptr), count(count), element_size(1) {}
    virtual ~qv_buff() { delete[] data; }
    qv_buff(const qv_buff&) = delete;
    qv_buff& operator=(const qv_buff&) = delete;

    T* data;
    int count;
    int element_size;
};

}  // namespace qvCODE
