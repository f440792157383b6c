"""The handlers' checks hold under -O too."""


def test_checks_raise_under_optimize(run_py, tmp_path):
    proc = run_py(f"""
        import sys
        from quorvanecore import movejobs as mj

        class Link:
            multi_part_app_to_node = True
            def api_start_multipart_app_to_node(self, request, reconnect=True, compress=True):
                return mj.OPResult(status="error", msg="refused")
            def reset_multi_part_state(self):
                self.multi_part_app_to_node = False
            def disconnect(self):
                self.closed = True

        link = Link()
        for call in (
            lambda: mj.NodeToLocalFileTransferHandler(link, [], {str(tmp_path)!r})._api_download_files_request_handler(b"x", None, None),
            lambda: mj.NodeToLocalFileTransferHandler(link, [], {str(tmp_path)!r})._api_download_files_request_handler(b"x", None, {{"FILE_CHUNK": True}}),
            lambda: mj.LocalToNodeFileTransferHandler(link, [], "/d/").transfer(),
        ):
            try:
                call()
            except AssertionError as e:
                print("AssertionError", repr(str(e)))
            else:
                print("passed")
        print(sys.flags.optimize, link.multi_part_app_to_node, link.closed)
    """, "-O")
    assert proc.stdout.splitlines() == ["AssertionError ''", "AssertionError ''", "AssertionError 'refused'",
                                        "1 False True"]
