#pragma once

#include <glib.h>

// The camera's parameter service as the application uses it: read a
// parameter of the application's group (or a system parameter by its full
// name), and be told on the GLib main loop when one changes. This build keeps
// the parameters in CameraParameterFile; a camera build puts the platform's
// library behind the same calls.
struct CameraParameters;

// The callback receives the parameter's full name ("root.<group>.<name>" or
// "root.<name>"), its new value and the user data given at registration.
using CameraParameterCallback = void (*)(const gchar* name, const gchar* value, gpointer userData);

// The group named `group`; null with `error` set when the parameter store
// cannot be read.
CameraParameters* camera_parameters_new(const gchar* group, GError** error);

// On success `value` receives a copy to be freed with g_free.
gboolean camera_parameters_get(CameraParameters* parameters, const gchar* name, gchar** value, GError** error);

// Callbacks run on the main context that was the thread's default when the
// first callback was registered, for every change of the parameter's value
// after registration.
gboolean camera_parameters_register_callback(CameraParameters* parameters, const gchar* name,
                                             CameraParameterCallback callback, gpointer userData, GError** error);

void camera_parameters_free(CameraParameters* parameters);
