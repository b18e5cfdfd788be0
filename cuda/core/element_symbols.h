// The chemical element symbols by atomic number; no Python, so the model-file
// readers can use it too.
#pragma once

#include <array>
#include <cstdint>

namespace velloquarin::cuda {

// Hydrogen (1) through oganesson (118).
constexpr int kElementCount = 118;

// Entry k is the IUPAC symbol of atomic number k + 1.
inline constexpr std::array<const char*, kElementCount> element_symbols = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",  "Cl",
    "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se",
    "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb",
    "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er",
    "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At",
    "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No",
    "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og",
};

// The symbol of an atomic number, or null outside 1..118.
constexpr const char* element_symbol(std::int64_t atomic_number) {
    return atomic_number >= 1 && atomic_number <= kElementCount ? element_symbols[atomic_number - 1] : nullptr;
}

}  // namespace velloquarin::cuda
