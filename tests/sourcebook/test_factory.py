"""The provider of a region."""
import pytest


def test_provider_kinds(sb, nm, aws_region, container_region, k8s_region, console):
    make = sb.DefinedConnectionProviderFactory.get_sourcebook_provider
    for region in (aws_region, container_region):
        first, second = make(region), make(region=region)
        assert type(first) is sb.LocalSavedDefinedConnectionProvider and first is not second
        assert first.region is region
    assert type(make(k8s_region)) is sb.K8sDefinedConnectionProvider
    assert console.requests == []


def test_derived_region_kinds_are_accepted(sb, nm, k8s_region):
    class MyAWS(nm.AWSRegion):
        pass

    region = nm.CloudRegions.find("AWS", "us-east-1")
    mine = MyAWS.__new__(MyAWS)
    vars(mine).update(vars(region))
    assert type(sb.DefinedConnectionProviderFactory.get_sourcebook_provider(mine)) is \
        sb.LocalSavedDefinedConnectionProvider


def test_local_file_system_region_is_not_supported(sb, nm):
    region = nm.CloudRegions.get_local_region()
    with pytest.raises(NotImplementedError) as err:
        sb.DefinedConnectionProviderFactory.get_sourcebook_provider(region)
    assert str(err.value) == ("Unable to create DefinedConnectionProvider for region type: "
                              "<class 'quorvanecore.nimbusmodel.LocalRegion'>")


def test_order_k8s_before_aws(sb, nm, k8s_region):
    class Both(nm.K8sRegion, nm.AWSRegion):
        pass

    both = Both.__new__(Both)
    vars(both).update(vars(k8s_region))
    assert type(sb.DefinedConnectionProviderFactory.get_sourcebook_provider(both)) is \
        sb.K8sDefinedConnectionProvider
