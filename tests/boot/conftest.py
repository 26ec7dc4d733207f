"""The kernel every boot test starts, or a skip with the reason this machine cannot boot."""
import pytest

import qemu


@pytest.fixture(scope="module")
def kernel():
    why = qemu.unavailable()
    if why:
        pytest.skip(why)
    image, err = qemu.kernel_image()
    if not image:
        pytest.skip(f"no kernel image to boot: {err}")
    return image
