// Device atomics: blocks run at once on several workers, so these are real
// atomic read-modify-writes. Each returns the old value, like on the GPU.
#include "cuda_runtime.h"

namespace {

template <class T>
T fetch_add(T* address, T value) {
    return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);
}

template <class T>
T exchange(T* address, T value) {
    return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);
}

template <class T>
T compare_and_swap(T* address, T compare, T value) {
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return compare;  // the old value, whether or not it was replaced
}

// Applies `update` to the value at `address` until no other thread got in
// between. The generic builtins compare bit patterns, which also suits floats.
template <class T, class Update>
T update_in_place(T* address, Update update) {
    T old;
    __atomic_load(address, &old, __ATOMIC_SEQ_CST);
    T next = update(old);
    while (!__atomic_compare_exchange(address, &old, &next, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        next = update(old);
    }
    return old;
}

template <class Float>
Float add_float(Float* address, Float value) {
    return update_in_place(address, [value](Float current) { return current + value; });
}

template <class T>
T fetch_max(T* address, T value) {
    return update_in_place(address, [value](T current) { return current < value ? value : current; });
}

template <class T>
T fetch_min(T* address, T value) {
    return update_in_place(address, [value](T current) { return value < current ? value : current; });
}

}  // namespace

int atomicAdd(int* address, int value) {
    // Wraps around like the GPU's, without signed overflow in C++.
    return static_cast<int>(fetch_add(reinterpret_cast<unsigned int*>(address), static_cast<unsigned int>(value)));
}
unsigned int atomicAdd(unsigned int* address, unsigned int value) { return fetch_add(address, value); }
unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return fetch_add(address, value);
}
float atomicAdd(float* address, float value) { return add_float(address, value); }
double atomicAdd(double* address, double value) { return add_float(address, value); }

int atomicExch(int* address, int value) { return exchange(address, value); }
unsigned int atomicExch(unsigned int* address, unsigned int value) { return exchange(address, value); }
unsigned long long atomicExch(unsigned long long* address, unsigned long long value) {
    return exchange(address, value);
}
float atomicExch(float* address, float value) {
    float previous;
    __atomic_exchange(address, &value, &previous, __ATOMIC_SEQ_CST);
    return previous;
}

int atomicCAS(int* address, int compare, int value) { return compare_and_swap(address, compare, value); }
unsigned int atomicCAS(unsigned int* address, unsigned int compare, unsigned int value) {
    return compare_and_swap(address, compare, value);
}
unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare, unsigned long long value) {
    return compare_and_swap(address, compare, value);
}

int atomicMax(int* address, int value) { return fetch_max(address, value); }
long long atomicMax(long long* address, long long value) { return fetch_max(address, value); }
unsigned long long atomicMax(unsigned long long* address, unsigned long long value) {
    return fetch_max(address, value);
}
int atomicMin(int* address, int value) { return fetch_min(address, value); }
long long atomicMin(long long* address, long long value) { return fetch_min(address, value); }
unsigned long long atomicMin(unsigned long long* address, unsigned long long value) {
    return fetch_min(address, value);
}
