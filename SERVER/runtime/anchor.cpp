// Keeps the server library non-empty; removed once the runtime has units of its own.
namespace jex_server_anchor { int iAnchor = 0; }
