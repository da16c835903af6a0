"""placeholder"""
def exchange_done() -> None:
    pass
