"""IAM GetUser and STS GetCallerIdentity (query protocol), Service Quotas (JSON 1.1)."""

from .common import SimError, page

IAM_VERSION = "2010-05-08"
STS_VERSION = "2011-06-15"
IAM_XMLNS = "https://iam.amazonaws.com/doc/2010-05-08/"
STS_XMLNS = "https://sts.amazonaws.com/doc/2011-06-15/"

# (service code, quota code) -> (name, value, unit)
DEFAULT_QUOTAS = {
    ("vpc", "L-F678F1CE"): ("VPCs per Region", 5.0, "None"),
    ("vpc", "L-E79EC296"): ("Security groups per Region", 2500.0, "None"),
    ("vpc", "L-DF5E4CA3"): ("Network interfaces per Region", 5000.0, "None"),
    ("ec2", "L-0263D0A3"): ("EC2-VPC Elastic IPs", 5.0, "None"),
    ("ec2", "L-1216C47A"): ("Running On-Demand Standard (A, C, D, H, I, M, R, T, Z) instances", 1152.0, "None"),
}


def GetUser(sim, ctx, p):
    name = p.get("UserName")
    if name and name != ctx.user:
        raise SimError("NoSuchEntity", "The user with name %s cannot be found." % name, 404)
    return {"GetUserResult": {"User": {"Path": "/", "UserName": ctx.user, "UserId": "AIDA" + ctx.account,
                                       "Arn": "arn:aws:iam::%s:user/%s" % (ctx.account, ctx.user),
                                       "CreateDate": "2024-01-01T00:00:00Z"}}}


def GetCallerIdentity(sim, ctx, p):
    return {"GetCallerIdentityResult": {"Arn": "arn:aws:iam::%s:user/%s" % (ctx.account, ctx.user),
                                        "UserId": "AIDA" + ctx.account, "Account": ctx.account}}


IAM_ACTIONS = {"GetUser": GetUser}
STS_ACTIONS = {"GetCallerIdentity": GetCallerIdentity}


def _quota(sim, ctx, service, code):
    name, value, unit = sim.quotas[(service, code)]
    return {"ServiceCode": service, "ServiceName": {"vpc": "Amazon Virtual Private Cloud (Amazon VPC)",
                                                    "ec2": "Amazon Elastic Compute Cloud (Amazon EC2)"}.get(service, service),
            "QuotaArn": "arn:aws:servicequotas:%s:%s:%s/%s" % (ctx.region, ctx.account, service, code),
            "QuotaCode": code, "QuotaName": name, "Value": value, "Unit": unit, "Adjustable": True,
            "GlobalQuota": False}


def GetServiceQuota(sim, ctx, body):
    service, code = body.get("ServiceCode"), body.get("QuotaCode")
    if not isinstance(service, str) or not isinstance(code, str):
        raise SimError("ValidationException", "ServiceCode and QuotaCode are required")
    if (service, code) not in sim.quotas:
        raise SimError("NoSuchResourceException", "The request failed because the specified service does not exist "
                       "or the quota code %s is not known." % code)
    return {"Quota": _quota(sim, ctx, service, code)}


def ListServiceQuotas(sim, ctx, body):
    service = body.get("ServiceCode")
    if not isinstance(service, str):
        raise SimError("ValidationException", "ServiceCode is required")
    codes = sorted(c for s, c in sim.quotas if s == service)
    if not codes:
        raise SimError("NoSuchResourceException", "The specified service does not exist.")
    params = {}
    if body.get("NextToken"):
        params["NextToken"] = body["NextToken"]
    if body.get("MaxResults"):
        params["MaxResults"] = str(body["MaxResults"])
    chunk, nxt = page(codes, params, sim.settings["page_size"], lo=1, hi=100)
    out = {"Quotas": [_quota(sim, ctx, service, c) for c in chunk]}
    if nxt:
        out["NextToken"] = nxt
    return out


QUOTA_ACTIONS = {"GetServiceQuota": GetServiceQuota, "ListServiceQuotas": ListServiceQuotas}
