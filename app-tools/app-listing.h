#pragma once

#include <list>
#include <memory>

#include <velmor-kestrun/application.h>

/// Prints the id of each application, one per line, in the list's order.
void print_app_ids(const std::list<std::shared_ptr<velmor::kestrun::Application>>& apps);
