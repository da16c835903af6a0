"""Tools around the QuorvelLinkHub driver: the virtual hub launcher, the
command-line tool and history plotting."""
