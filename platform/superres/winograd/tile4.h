#pragma once
// The arithmetic of Winograd F(4x4, 3x3)'s tile transforms, once for every vector width. Include
// this inside a `#pragma GCC target` region of the instruction set it is for, with an Ops type of
// that region giving the vector V and add, sub, fmadd (a * b + c), fnmadd (c - a * b) and
// broadcast: the formulas are then compiled, and always inlined (a call passes the vectors through
// memory), for that instruction set.
namespace platform::superres::winograd::tile4 {

// B^T applied to 6 values, of a column or of a row (the input transform is B^T d B):
//   B^T = [4 0 -5 0 1 0; 0 -4 -4 1 1 0; 0 4 -4 -1 1 0; 0 -2 -1 2 1 0; 0 2 -1 -2 1 0; 0 4 0 -5 0 1]
template <class Ops, class V>
__attribute__((always_inline)) inline void multiplyByBt(const V d[6], V t[6]) {
    const V four = Ops::broadcast(4), five = Ops::broadcast(5), two = Ops::broadcast(2);
    t[0] = Ops::fmadd(four, d[0], Ops::fnmadd(five, d[2], d[4]));
    t[1] = Ops::fnmadd(four, Ops::add(d[1], d[2]), Ops::add(d[3], d[4]));
    t[2] = Ops::fmadd(four, Ops::sub(d[1], d[2]), Ops::sub(d[4], d[3]));
    t[3] = Ops::fmadd(two, Ops::sub(d[3], d[1]), Ops::sub(d[4], d[2]));
    t[4] = Ops::fmadd(two, Ops::sub(d[1], d[3]), Ops::sub(d[4], d[2]));
    t[5] = Ops::fmadd(four, d[1], Ops::fnmadd(five, d[3], d[5]));
}

// A^T applied to 6 products, giving 4 (the output transform is A^T m A):
//   A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1]
template <class Ops, class V>
__attribute__((always_inline)) inline void multiplyByAt(const V m[6], V y[4]) {
    const V two = Ops::broadcast(2), four = Ops::broadcast(4), eight = Ops::broadcast(8);
    const V sum12 = Ops::add(m[1], m[2]), difference12 = Ops::sub(m[1], m[2]);
    const V sum34 = Ops::add(m[3], m[4]), difference34 = Ops::sub(m[3], m[4]);
    y[0] = Ops::add(Ops::add(m[0], sum12), sum34);
    y[1] = Ops::fmadd(two, difference34, difference12);
    y[2] = Ops::fmadd(four, sum34, sum12);
    y[3] = Ops::add(Ops::fmadd(eight, difference34, difference12), m[5]);
}

}  // namespace platform::superres::winograd::tile4
