// Stand-in connections for tests of the server's tables: user entries with
// handle arrays of the starting capacity, installed as the user table while
// the object lives (the table it replaced comes back afterwards).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/server_tables.h"

namespace jextest {

class ServedUsers {
public:
    explicit ServedUsers(std::size_t n) : users(n), pSaved_(gpstUserTable), ulSaved_(gulUserTableEntries)
    {
        for (USER_ENTRY &u : users) {
            u.pulHandleArray = static_cast<std::uint32_t *>(std::calloc(USER_HANDLE_CAPACITY_START, 4));
            u.usHandleCapacity = USER_HANDLE_CAPACITY_START;
            u.usHandleCount = USER_HANDLE_COUNT_START;
            u.usNextHandle = USER_NEXT_HANDLE_START;
            u.ucHandleFlag = 1;
        }
        gpstUserTable = users.data();
        gulUserTableEntries = std::uint32_t(users.size());
    }
    ~ServedUsers()
    {
        for (USER_ENTRY &u : users) std::free(u.pulHandleArray);
        gpstUserTable = pSaved_;
        gulUserTableEntries = ulSaved_;
    }
    ServedUsers(const ServedUsers &) = delete;
    ServedUsers &operator=(const ServedUsers &) = delete;

    std::vector<USER_ENTRY> users;

private:
    USER_ENTRY *pSaved_;
    std::uint32_t ulSaved_;
};

} // namespace jextest
