// Entry point of the jex server executable.
int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
