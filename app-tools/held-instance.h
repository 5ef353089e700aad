#pragma once

#include <memory>

#include <velmor-kestrun/application-instance.h>

/// A share of its own in an instance handle from the library's list, held
/// while the tool asks that instance; throws std::runtime_error for a handle
/// that holds nothing.
std::shared_ptr<velmor::kestrun::Application::Instance> held_instance(
    const std::shared_ptr<velmor::kestrun::Application::Instance>& element);
