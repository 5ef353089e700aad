/*
 * Copies a non-empty instance handle so the caller holds its own share, and throws on an empty
 * one.
 */
#include "held-instance.h"

#include <stdexcept>

using velmor::kestrun::Application;

std::shared_ptr<Application::Instance> held_instance(const std::shared_ptr<Application::Instance>& element)
{
    if (!element)
        throw std::runtime_error("Instance object is nullptr");
    return element;
}
