/* A C program built against the installed launch library through its
 * pkg-config file: splits the ids it is given with the procedural interface. */
#include <stdio.h>

#include <velmor-kestrun/velmor-kestrun.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        gchar *package = NULL, *application = NULL, *version = NULL;
        if (velmor_kestrun_app_id_parse(argv[i], &package, &application, &version))
            printf("%s: %s %s %s\n", argv[i], package, application, version);
        else
            printf("%s: not an application id\n", argv[i]);
        g_free(package);
        g_free(application);
        g_free(version);
    }
    return 0;
}
