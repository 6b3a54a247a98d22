// Keeps the support library non-empty before any helper exists.
namespace jex_test_support_anchor { int iAnchor = 0; }
