// Every record type of the database, for code that walks all tables.
#pragma once

#include "models/db/db.hpp"
#include "models/db/permissions.hpp"
#include "models/db/role.hpp"
#include "models/db/user.hpp"
