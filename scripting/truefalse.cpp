// true and false ignore their arguments.
int applet_true(int, char **)
{
    return 0;
}

int applet_false(int, char **)
{
    return 1;
}
