# Checks of Store download links and of the package files downloaded from
# them. A link is only a hint; the signature and the package's own identity
# decide whether a file may be installed.

# The Store's hosts, a build setting of three URL prefixes: its web listing,
# the public link resolver, and the file-delivery host that every package link
# must point at. Anything else leaves all three empty, so no link passes.
function Get-QuorvelStoreHosts {
    param([string]$Setting)
    $hosts = @{ Listing = ''; Resolver = ''; DeliveryHost = '' }
    $prefixes = @($Setting.Split(';') | Where-Object { $_ -ne '' })
    $delivery = $null
    if ($prefixes.Count -eq 3 -and [System.Uri]::TryCreate($prefixes[2], [System.UriKind]::Absolute, [ref]$delivery)) {
        $hosts.Listing = $prefixes[0]
        $hosts.Resolver = $prefixes[1]
        $hosts.DeliveryHost = $delivery.Host
    }
    return $hosts
}
$QuorvelStoreHosts = Get-QuorvelStoreHosts '@KESTRIVE_STORE_HOSTS@'
$QuorvelStoreListing = $QuorvelStoreHosts.Listing
$QuorvelStoreResolver = $QuorvelStoreHosts.Resolver
$QuorvelStoreDeliveryHost = $QuorvelStoreHosts.DeliveryHost

# The publisher that signs the Codex app in the Store.
$QuorvelCodexPublisher = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'
$QuorvelPackageManifestLimit = 1048576

# The link itself when it points at a file of the Store's delivery host,
# otherwise an error. Plain HTTP passes: the package signature protects it.
function Get-MicrosoftDownloadURL {
    param([Parameter(Mandatory = $true)][string]$Url, [string]$DeliveryHost = $QuorvelStoreDeliveryHost)
    $refused = '下载地址不是 Microsoft 官方应用分发地址。'
    $uri = $null
    if (-not [System.Uri]::TryCreate($Url, [System.UriKind]::Absolute, [ref]$uri)) { throw $refused }
    if ($uri.Scheme -ne 'https' -and $uri.Scheme -ne 'http') { throw $refused }
    if (-not $Url.StartsWith($uri.Scheme + '://', [System.StringComparison]::OrdinalIgnoreCase)) { throw $refused }
    # The parsed form drops an empty user part ("@host") and an empty "#":
    # the text before the path must hold neither.
    $authority = $Url.Substring($uri.Scheme.Length + 3).Split('/')[0]
    if ($authority.Contains('@') -or $Url.Contains('#') -or $uri.UserInfo -ne '' -or $uri.Fragment -ne '') {
        throw $refused
    }
    if (-not $uri.IsDefaultPort) { throw $refused }
    $expected = ([string]$DeliveryHost).ToLowerInvariant()
    $actual = $uri.Host.ToLowerInvariant()
    if ($expected -eq '' -or ($actual -ne $expected -and -not $actual.EndsWith('.' + $expected))) { throw $refused }
    if ($uri.AbsolutePath -cnotmatch '^/filestreamingservice/files/[a-fA-F0-9-]+$') { throw $refused }
    return $Url
}

function Get-QuorvelSignature {
    param([string]$Path)
    return Get-AuthenticodeSignature -LiteralPath $Path
}

# The parts of a distinguished name, split at commas outside quotes.
function Get-QuorvelNameParts {
    param([string]$Name)
    $parts = New-Object System.Collections.Generic.List[string]
    $current = New-Object System.Text.StringBuilder
    $quoted = $false
    for ($i = 0; $i -lt $Name.Length; $i++) {
        $c = $Name[$i]
        if ($c -eq '\' -and $i + 1 -lt $Name.Length) {
            $null = $current.Append($c).Append($Name[$i + 1])
            $i++
        } elseif ($c -eq '"') {
            $quoted = -not $quoted
            $null = $current.Append($c)
        } elseif (($c -eq ',' -or $c -eq ';') -and -not $quoted) {
            $parts.Add($current.ToString().Trim())
            $null = $current.Clear()
        } else {
            $null = $current.Append($c)
        }
    }
    $parts.Add($current.ToString().Trim())
    return $parts
}

# The identity document of a package file: AppxManifest.xml of a package,
# the bundle manifest of a bundle. Anything else has no identity we can read.
function Read-QuorvelPackageManifest {
    param([string]$Path, [bool]$AllowBundle)
    $invalid = '应用包身份文件无效。'
    $extension = [System.IO.Path]::GetExtension($Path).ToLowerInvariant()
    if ($extension -eq '.msix' -or $extension -eq '.appx') {
        $entryName = 'AppxManifest.xml'
        $rootName = 'Package'
    } elseif ($AllowBundle -and ($extension -eq '.msixbundle' -or $extension -eq '.appxbundle')) {
        $entryName = 'AppxMetadata/AppxBundleManifest.xml'
        $rootName = 'Bundle'
    } else {
        throw $invalid
    }
    Add-Type -AssemblyName System.IO.Compression
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    $archive = $null
    try {
        try {
            $archive = [System.IO.Compression.ZipFile]::OpenRead($Path)
        } catch {
            throw $invalid
        }
        $entries = @($archive.Entries | Where-Object { $_.FullName -ceq $entryName })
        if ($entries.Count -ne 1 -or $entries[0].Length -gt $QuorvelPackageManifestLimit) { throw $invalid }
        $settings = New-Object System.Xml.XmlReaderSettings
        $settings.DtdProcessing = [System.Xml.DtdProcessing]::Prohibit
        $settings.XmlResolver = $null
        $settings.MaxCharactersInDocument = $QuorvelPackageManifestLimit
        $stream = $entries[0].Open()
        $reader = $null
        try {
            $reader = [System.Xml.XmlReader]::Create($stream, $settings)
            $document = New-Object System.Xml.XmlDocument
            $document.XmlResolver = $null
            $document.Load($reader)
        } catch {
            throw $invalid
        } finally {
            if ($null -ne $reader) { $reader.Dispose() }
            $stream.Dispose()
        }
    } finally {
        if ($null -ne $archive) { $archive.Dispose() }
    }
    $root = $document.DocumentElement
    if ($null -eq $root -or $root.LocalName -cne $rootName) { return $null }
    foreach ($node in $root.ChildNodes) {
        if ($node.NodeType -eq [System.Xml.XmlNodeType]::Element -and $node.LocalName -ceq 'Identity' -and
            $node.NamespaceURI -ceq $root.NamespaceURI) {
            return $node
        }
    }
    return $null
}

# Stops with an error unless the file is a package signed by its publisher:
# the Codex app with -Codex, a Microsoft framework package without.
function Assert-MicrosoftAppPackage {
    param([Parameter(Mandatory = $true)][string]$Path, [switch]$Codex, [string]$Architecture = (Get-QuorvelArchitecture))
    $fileName = [System.IO.Path]::GetFileName($Path)
    $signature = Get-QuorvelSignature -Path $Path
    if ($null -eq $signature -or [string]$signature.Status -ne 'Valid' -or $null -eq $signature.SignerCertificate) {
        throw ('官方应用包签名校验失败，已停止安装：' + $fileName)
    }
    $subject = [string]$signature.SignerCertificate.Subject
    if ($Codex -and $subject -cne $QuorvelCodexPublisher) { throw '下载的安装包不是官方 Codex 签名，已停止安装。' }

    # A bundle says nothing about the architecture it installs: the Codex
    # package must be the single-architecture file.
    $identity = Read-QuorvelPackageManifest -Path $Path -AllowBundle (-not $Codex)
    if ($null -eq $identity -or $identity.GetAttribute('Publisher') -cne $subject) {
        throw '应用包发布者与签名不一致，已停止安装。'
    }
    if ($Codex) {
        if ($identity.GetAttribute('Name') -cne 'OpenAI.Codex' -or
            $identity.GetAttribute('ProcessorArchitecture') -cne $Architecture) {
            throw '下载的安装包不是当前系统对应的 Codex，已停止安装。'
        }
    } elseif ($identity.GetAttribute('Name') -cnotmatch '^Microsoft\.' -or
        -not ((Get-QuorvelNameParts $subject) -ccontains 'O=Microsoft Corporation')) {
        throw '应用依赖包不是 Microsoft 官方签名，已停止安装。'
    }
    Write-Host ('[校验] 官方签名和应用身份校验通过：' + $fileName) -ForegroundColor Green
}
