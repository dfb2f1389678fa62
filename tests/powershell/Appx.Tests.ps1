# The Codex app package scripts under pwsh: link checks, link manifests and
# live resolution, package checks on real zip files, and the elevated
# installation with the Windows-only steps replaced by small fakes.

BeforeDiscovery {
    # The package tables are built while the tests are found.
    function global:New-Identity([string]$Root, [string]$Name, [string]$Publisher, [string]$Architecture) {
        "<?xml version='1.0' encoding='utf-8'?><$Root xmlns='http://schemas.microsoft.com/appx/manifest/foundation/windows10'>" +
        "<Identity Name='$Name' Publisher='$Publisher' Version='1.0.0.0' ProcessorArchitecture='$Architecture'/></$Root>"
    }
}

BeforeAll {
    # The scripts as the program embeds them, settings filled in.
    $script:Source = $env:KESTRIVE_MAINTENANCE_SCRIPTS
    if ([string]::IsNullOrEmpty($script:Source)) { throw 'KESTRIVE_MAINTENANCE_SCRIPTS is not set' }
    # Commands that pwsh on Linux lacks must exist before they can be mocked.
    # So must the scripts' own seams, which they define only when they run.
    foreach ($name in @('Get-Acl', 'Get-AuthenticodeSignature', 'Add-AppxPackage', 'Get-AppxPackage', 'Get-CimInstance',
            'Invoke-CimMethod', 'Stop-QuorvelCodexForInstall', 'Start-QuorvelRunAs', 'Get-QuorvelCurrentSid',
            'Get-QuorvelWindowsPowerShell', 'Start-QuorvelAppxServices', 'Install-QuorvelAppxPackage')) {
        if (-not (Get-Command $name -ErrorAction SilentlyContinue)) {
            Set-Item -Path "function:global:$name" -Value { param($LiteralPath, $Name, $ClassName, $Filter,
                    $InputObject, $MethodName, $UserSid, $StartInfo, $Path, $Sddl, $Dependencies) }
        }
    }
    $script:Delivery = 'delivery.example.test'
    $script:Link = 'https://delivery.example.test/filestreamingservice/files/0a1b2c3d-4e5f'
    Add-Type -AssemblyName System.IO.Compression

    # A package file as a real zip archive: entry name => text.
    # Copies > 1 writes each entry that often under the same name.
    function global:New-TestZip([string]$Path, [hashtable]$Entries, [int]$Copies = 1) {
        $stream = [System.IO.File]::Create($Path)
        $archive = New-Object System.IO.Compression.ZipArchive($stream, [System.IO.Compression.ZipArchiveMode]::Create)
        foreach ($name in @($Entries.Keys) * $Copies) {
            $writer = New-Object System.IO.StreamWriter($archive.CreateEntry($name).Open())
            $writer.Write($Entries[$name])
            $writer.Dispose()
        }
        $archive.Dispose()
        $stream.Dispose()
    }
}

Describe 'Get-MicrosoftDownloadURL' {
    BeforeAll {
        . (Join-Path $script:Source 'microsoft-package.ps1')
        $script:Built = @($QuorvelStoreListing, $QuorvelStoreResolver, $QuorvelStoreDeliveryHost)
        $QuorvelStoreDeliveryHost = $script:Delivery
    }

    It 'accepts <Url>' -ForEach @(
        @{ Url = 'https://delivery.example.test/filestreamingservice/files/0a1b2c3d-4e5f?P1=1&P2=x' }
        @{ Url = 'https://cdn.Delivery.example.test/filestreamingservice/files/0A1B' }
        @{ Url = 'https://delivery.example.test:443/filestreamingservice/files/0a1b' }
        @{ Url = 'http://delivery.example.test/filestreamingservice/files/0a1b' }
        @{ Url = 'http://delivery.example.test:80/filestreamingservice/files/0a1b' }
    ) {
        Get-MicrosoftDownloadURL $Url | Should -BeExactly $Url
    }

    It 'reads the Store hosts setting <Setting>' -ForEach @(
        @{ Setting = 'https://l.test/store/;https://r.test/x/;https://Delivery.test/'; Listing = 'https://l.test/store/'
            Resolver = 'https://r.test/x/'; Delivery = 'delivery.test' }
        @{ Setting = 'https://l.test/;https://r.test/'; Listing = ''; Resolver = ''; Delivery = '' }
        @{ Setting = 'https://l.test/;https://r.test/;not a url'; Listing = ''; Resolver = ''; Delivery = '' }
        @{ Setting = '@KESTRIVE_STORE_HOSTS@'; Listing = ''; Resolver = ''; Delivery = '' }
    ) {
        $hosts = Get-QuorvelStoreHosts $Setting
        $hosts.Listing | Should -BeExactly $Listing
        $hosts.Resolver | Should -BeExactly $Resolver
        $hosts.DeliveryHost | Should -BeExactly $Delivery
    }

    It 'takes the Store hosts of the build' {
        @($script:Built | Where-Object { [string]::IsNullOrEmpty($_) }) | Should -BeNullOrEmpty
    }

    It 'refuses every link while the delivery host is not set' {
        { Get-MicrosoftDownloadURL $script:Link -DeliveryHost '' } | Should -Throw '下载地址不是 Microsoft 官方应用分发地址。'
    }

    It 'refuses <Url>' -ForEach @(
        @{ Url = 'https://evildelivery.example.test/filestreamingservice/files/0a1b' }
        @{ Url = 'https://delivery.example.test.evil.test/filestreamingservice/files/0a1b' }
        @{ Url = 'http://delivery.example.test:443/filestreamingservice/files/0a1b' }
        @{ Url = 'https://delivery.example.test:8443/filestreamingservice/files/0a1b' }
        @{ Url = 'https://user:pw@delivery.example.test/filestreamingservice/files/0a1b' }
        @{ Url = 'https://@delivery.example.test/filestreamingservice/files/0a1b' }
        @{ Url = 'https://delivery.example.test/filestreamingservice/files/0a1b#x' }
        @{ Url = 'https://delivery.example.test/filestreamingservice/files/0a1b#' }
        @{ Url = 'https://127.0.0.1/filestreamingservice/files/0a1b' }
        @{ Url = 'https://[::1]/filestreamingservice/files/0a1b' }
        @{ Url = 'ftp://delivery.example.test/filestreamingservice/files/0a1b' }
        @{ Url = 'https://delivery.example.test/filestreamingservice/files/0a1b/x' }
        @{ Url = 'https://delivery.example.test/filestreamingservice/files/g0' }
        @{ Url = 'https://delivery.example.test/FileStreamingService/files/0a1b' }
        @{ Url = '/filestreamingservice/files/0a1b' }
        @{ Url = 'https:\\delivery.example.test\filestreamingservice\files\0a1b' }
    ) {
        { Get-MicrosoftDownloadURL $Url } | Should -Throw '下载地址不是 Microsoft 官方应用分发地址。'
    }
}

Describe 'Assert-MicrosoftAppPackage' {
    BeforeAll {
        . (Join-Path $script:Source 'microsoft-package.ps1')
        $script:Microsoft = 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US'
        $script:CodexSigner = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'
        Mock Get-QuorvelSignature {
            if ($global:Signer -eq '') { return [pscustomobject]@{ Status = 'HashMismatch'; SignerCertificate = $null } }
            [pscustomobject]@{ Status = 'Valid'; SignerCertificate = [pscustomobject]@{ Subject = $global:Signer } }
        }
    }
    AfterAll { Remove-Variable -Name Signer -Scope Global }

    It '<Case>' -ForEach @(
        @{ Case = 'passes the Codex package for this machine'; File = 'Codex.msix'; Codex = $true
            Signer = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'; Error = $null
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'OpenAI.Codex' 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B' 'x64') } }
        @{ Case = 'refuses a bad signature'; File = 'Codex.msix'; Codex = $true; Signer = ''
            Error = '官方应用包签名校验失败，已停止安装：Codex.msix'; Entries = @{ 'a.txt' = 'x' } }
        @{ Case = 'refuses the Codex package from another signer'; File = 'Codex.msix'; Codex = $true
            Signer = 'CN=Someone'; Error = '下载的安装包不是官方 Codex 签名，已停止安装。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'OpenAI.Codex' 'CN=Someone' 'x64') } }
        @{ Case = 'refuses the Codex package of another architecture'; File = 'Codex.msix'; Codex = $true
            Signer = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'; Error = '下载的安装包不是当前系统对应的 Codex，已停止安装。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'OpenAI.Codex' 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B' 'arm64') } }
        @{ Case = 'refuses another app under the Codex signature'; File = 'Codex.msix'; Codex = $true
            Signer = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'; Error = '下载的安装包不是当前系统对应的 Codex，已停止安装。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'OpenAI.Other' 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B' 'x64') } }
        @{ Case = 'refuses an identity whose publisher is not the signer'; File = 'Codex.msix'; Codex = $true
            Signer = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'; Error = '应用包发布者与签名不一致，已停止安装。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'OpenAI.Codex' 'CN=Else' 'x64') } }
        @{ Case = 'refuses a package without AppxManifest.xml'; File = 'Codex.msix'; Codex = $true
            Signer = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'; Error = '应用包身份文件无效。'
            Entries = @{ 'appxmanifest.XML' = (New-Identity 'Package' 'OpenAI.Codex' 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B' 'x64') } }
        @{ Case = 'refuses a manifest with a document type'; File = 'Codex.msix'; Codex = $true
            Signer = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'; Error = '应用包身份文件无效。'
            Entries = @{ 'AppxManifest.xml' = "<!DOCTYPE Package [<!ENTITY e 'x'>]><Package><Identity Name='OpenAI.Codex'/></Package>" } }
        @{ Case = 'refuses a manifest over 1 MiB'; File = 'Codex.msix'; Codex = $true
            Signer = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'; Error = '应用包身份文件无效。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'OpenAI.Codex' 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B' 'x64') + (' ' * 1048576) } }
        @{ Case = 'refuses the Codex package as a bundle'; File = 'Codex.msixbundle'; Codex = $true
            Signer = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'; Error = '应用包身份文件无效。'
            Entries = @{ 'AppxMetadata/AppxBundleManifest.xml' = (New-Identity 'Bundle' 'OpenAI.Codex' 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B' 'x64') } }
        @{ Case = 'passes a Microsoft dependency'; File = 'VCLibs.appx'; Codex = $false; Error = $null
            Signer = 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'Microsoft.VCLibs.140.00' 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US' 'x64') } }
        @{ Case = 'reads a dependency bundle through its bundle manifest'; File = 'Xaml.appxbundle'; Codex = $false; Error = $null
            Signer = 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US'
            Entries = @{ 'AppxMetadata/AppxBundleManifest.xml' = (New-Identity 'Bundle' 'Microsoft.UI.Xaml.2.8' 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US' 'x64') } }
        @{ Case = 'refuses a dependency bundle without a bundle manifest'; File = 'Xaml.appxbundle'; Codex = $false
            Signer = 'CN=Microsoft Corporation, O=Microsoft Corporation'; Error = '应用包身份文件无效。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'Microsoft.UI.Xaml.2.8' 'CN=Microsoft Corporation, O=Microsoft Corporation' 'x64') } }
        @{ Case = 'refuses a dependency of another type'; File = 'VCLibs.zip'; Codex = $false
            Signer = 'CN=Microsoft Corporation, O=Microsoft Corporation'; Error = '应用包身份文件无效。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'Microsoft.VCLibs' 'CN=Microsoft Corporation, O=Microsoft Corporation' 'x64') } }
        @{ Case = 'refuses a dependency not named Microsoft.'; File = 'Lib.appx'; Codex = $false
            Signer = 'CN=Microsoft Corporation, O=Microsoft Corporation'; Error = '应用依赖包不是 Microsoft 官方签名，已停止安装。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'Contoso.Lib' 'CN=Microsoft Corporation, O=Microsoft Corporation' 'x64') } }
        @{ Case = 'refuses an organisation that only begins like Microsoft''s'; File = 'Lib.appx'; Codex = $false
            Signer = 'CN=Microsoft Corporation, O=Microsoft Corporation Ltd'; Error = '应用依赖包不是 Microsoft 官方签名，已停止安装。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'Microsoft.Lib' 'CN=Microsoft Corporation, O=Microsoft Corporation Ltd' 'x64') } }
        @{ Case = 'refuses Microsoft''s organisation quoted inside another part'; File = 'Lib.appx'; Codex = $false
            Signer = 'CN="Evil, O=Microsoft Corporation", O=Evil'; Error = '应用依赖包不是 Microsoft 官方签名，已停止安装。'
            Entries = @{ 'AppxManifest.xml' = (New-Identity 'Package' 'Microsoft.Lib' 'CN=&quot;Evil, O=Microsoft Corporation&quot;, O=Evil' 'x64') } }
    ) {
        $global:Signer = $Signer
        $path = Join-Path $TestDrive $File
        New-TestZip $path $Entries
        if ($null -eq $Error) {
            { Assert-MicrosoftAppPackage -Path $path -Codex:$Codex -Architecture 'x64' 6> $null } | Should -Not -Throw
        } else {
            { Assert-MicrosoftAppPackage -Path $path -Codex:$Codex -Architecture 'x64' } | Should -Throw -ExpectedMessage $Error
        }
    }

    It 'refuses two AppxManifest.xml entries' {
        $global:Signer = $script:CodexSigner
        $path = Join-Path $TestDrive 'Twice.msix'
        New-TestZip $path @{ 'AppxManifest.xml' = (New-Identity 'Package' 'OpenAI.Codex' $script:CodexSigner 'x64') } -Copies 2
        { Assert-MicrosoftAppPackage -Path $path -Codex -Architecture 'x64' } | Should -Throw -ExpectedMessage '应用包身份文件无效。'
    }
}

Describe 'Package links' {
    BeforeAll {
        . (Join-Path $script:Source 'app-download.ps1')
        . (Join-Path $script:Source 'microsoft-package.ps1')
        $global:Answer = ''
        Mock Invoke-WebRequest {
            $global:Requests.Add([pscustomobject]@{ Uri = $Uri; Method = $Method; Headers = $Headers; Body = $Body
                    UserAgent = $UserAgent; Timeout = $TimeoutSec + $ConnectionTimeoutSeconds })
            [pscustomobject]@{ RawContentStream = New-Object System.IO.MemoryStream(, [System.Text.Encoding]::UTF8.GetBytes($global:Answer)) }
        }
        function Set-Manifest($Entry, [string]$Architecture = 'x64') {
            $global:Answer = ConvertTo-Json -Depth 5 -InputObject @{ generatedAt = '2026-12-14T10:00:00Z'; packages = @{ $Architecture = $Entry } }
        }
        function Get-Expiry([double]$Minutes, [string]$Format = 'yyyy-MM-ddTHH:mm:ssZ') {
            [datetime]::UtcNow.AddMinutes($Minutes).ToString($Format, [System.Globalization.CultureInfo]::InvariantCulture)
        }
    }
    BeforeEach {
        $global:Requests = New-Object System.Collections.Generic.List[object]
        $env:PROCESSOR_ARCHITECTURE = 'AMD64'
        $env:PROCESSOR_ARCHITEW6432 = $null
    }
    AfterAll { Remove-Variable -Name Answer, Requests -Scope Global }

    Context 'from the link manifest' {
        It 'asks without cache and takes the entry of this architecture with its complete dependencies' {
            Set-Manifest @{ url = $script:Link; name = 'OpenAI.Codex_1.2.3.0_x64__2p2nqsd0c76g0.msix'; size = '150 MB'
                expire = (Get-Expiry 60); dependencies = @(@{ url = "$($script:Link)1"; name = 'Microsoft.VCLibs.appx' },
                    @{ url = ''; name = 'Broken.appx' }, @{ name = 'NoUrl.appx' }) }
            $set = Resolve-CodexMsixPackageSetFromResolvedLinks 'http://127.0.0.1:9/packages/codex-app/msix-links.json' 6> $null
            $set.Name | Should -Be 'OpenAI.Codex_1.2.3.0_x64__2p2nqsd0c76g0.msix'
            $set.Url | Should -Be $script:Link
            $set.Dependencies.Name | Should -Be @('Microsoft.VCLibs.appx')
            $request = $global:Requests[0]
            $request.Uri | Should -Match '^http://127\.0\.0\.1:9/packages/codex-app/msix-links\.json\?cb=[0-9a-f]{32}$'
            $request.Headers['Cache-Control'] | Should -Be 'no-cache'
            $request.UserAgent | Should -Be 'Quorvel-Codex-Installer'
            $request.Timeout | Should -Be 30
        }

        It 'adds the cache breaker with & to a link that has a query' {
            Set-Manifest @{ url = $script:Link; name = 'a.msix' }
            $null = Resolve-CodexMsixPackageSetFromResolvedLinks 'http://127.0.0.1:9/m.json?v=1' 6> $null
            $global:Requests[0].Uri | Should -Match '\?v=1&cb=[0-9a-f]{32}$'
        }

        It 'an entry expiring in <Minutes> minutes (<Format>) is used: <Used>' -ForEach @(
            @{ Minutes = 4; Format = 'yyyy-MM-ddTHH:mm:ssZ'; Used = $false }
            @{ Minutes = 6; Format = 'yyyy-MM-ddTHH:mm:ssZ'; Used = $true }
            @{ Minutes = -30; Format = 'yyyy-MM-ddTHH:mm:ssZ'; Used = $false }
            @{ Minutes = 4; Format = 'yyyy-MM-ddTHH:mm:ss'; Used = $false }
            @{ Minutes = 6; Format = 'yyyy-MM-ddTHH:mm:ss'; Used = $true }
            @{ Minutes = 6; Format = 'yyyy-MM-dd HH:mm:ss'; Used = $true }
        ) {
            # Far from UTC, a time without zone read as local time would be hours off.
            $zone = $env:TZ
            try {
                $env:TZ = 'Asia/Shanghai'
                [System.TimeZoneInfo]::ClearCachedData()
                Set-Manifest @{ url = $script:Link; name = 'a.msix'; expire = (Get-Expiry $Minutes $Format) }
                $set = Resolve-CodexMsixPackageSetFromResolvedLinks 'http://127.0.0.1:9/m.json' 6> $null
            } finally {
                $env:TZ = $zone
                [System.TimeZoneInfo]::ClearCachedData()
            }
            ($null -ne $set) | Should -Be $Used
        }

        It 'gives nothing for <Case>, with the warning' -ForEach @(
            @{ Case = 'no packages'; Answer = '{"generatedAt":"x"}'; Warning = 'does not contain packages' }
            @{ Case = 'no entry for x64'; Answer = '{"packages":{"arm64":{"url":"u","name":"n"}}}'; Warning = 'has no package for x64' }
            @{ Case = 'an entry without name'; Answer = '{"packages":{"x64":{"url":"u","name":""}}}'; Warning = 'entry for x64 is incomplete' }
            @{ Case = 'an unreadable expiry'; Answer = '{"packages":{"x64":{"url":"u","name":"n","expire":"soon"}}}'; Warning = 'Could not load' }
            @{ Case = 'a document that is no JSON'; Answer = '<html>'; Warning = 'Could not load' }
        ) {
            $global:Answer = $Answer
            $output = Resolve-CodexMsixPackageSetFromResolvedLinks 'http://127.0.0.1:9/m.json' 6>&1
            @($output | Where-Object { $_ -isnot [System.Management.Automation.InformationRecord] }) | Should -BeNullOrEmpty
            ($output | Out-String) | Should -Match ([regex]::Escape($Warning))
        }

        It 'takes the arm64 entry on an arm64 machine' {
            $env:PROCESSOR_ARCHITEW6432 = 'ARM64'
            Set-Manifest @{ url = $script:Link; name = 'arm.msix' } 'arm64'
            (Resolve-CodexMsixPackageSetFromResolvedLinks 'http://127.0.0.1:9/m.json' 6> $null).Name | Should -Be 'arm.msix'
        }
    }

    Context 'live from the resolver' {
        BeforeAll {
            $QuorvelStoreResolver = 'https://resolver.example.test/tools/'
            $script:Listing = 'https://listing.example.test/detail/9plm9xgg6vks?hl=zh-cn&gl=us'
            function Get-Row([string]$Name, [string]$Hash = ('ab' * 20), [string]$Before = '') {
                "<tr style=`"x`"><td>$Before<a href=`"https://delivery.example.test/filestreamingservice/files/$($Name.Length)?a=1&amp;b=2`" rel=`"noreferrer`">$Name</a></td>" +
                "<td>2026-12-14 13:00:00 GMT</td><td>$Hash</td><td>1.2 MB</td></tr>"
            }
        }

        It 'takes the newest Codex of this architecture and the matching framework packages' {
            $global:Answer = '<table>' + ((@(
                    'OpenAI.Codex_1.9.0.0_x64__2p2nqsd0c76g0.msix'
                    'OpenAI.Codex_1.10.0.0_x64__2p2nqsd0c76g0.msix'
                    'OpenAI.Codex_2.0.0.0_arm64__2p2nqsd0c76g0.msix'
                    'OpenAI.Codex_3.0.0.0_x64__2p2nqsd0c76g0.msixbundle'
                    'Microsoft.VCLibs.140.00_14.0.33519.0_x64__8wekyb3d8bbwe.appx'
                    'Microsoft.VCLibs.140.00_14.0.33519.0_x64__8wekyb3d8bbwe.appx'
                    'Microsoft.VCLibs.140.00_14.0.33519.0_x86__8wekyb3d8bbwe.appx'
                    'Microsoft.UI.Xaml.2.8_8.2310.30001.0_neutral__8wekyb3d8bbwe.appxbundle'
                    'Contoso.Tools_1.0.0.0_x64__abc.appx'
                    'Microsoft.WindowsAppRuntime.1.6_6000.1.2.0_x64__8wekyb3d8bbwe.msix.blockmap'
                    'OpenAI.Codex_99999999999.0.0.0_x64__2p2nqsd0c76g0.msix'
                ) | ForEach-Object { Get-Row $_ }) -join '') +
                (Get-Row 'Microsoft.NET.Native.Framework.2.2_2.2.1_x64__8wekyb3d8bbwe.appx' 'nothex') +
                (Get-Row 'Microsoft.VCLibs.140.00.UWPDesktop_14.0.33728.0_x64__8wekyb3d8bbwe.appx' -Before '<a href="/info">details</a> ') +
                '</table>'
            $set = Resolve-CodexMsixPackageSet $script:Listing 6> $null
            $set.Name | Should -Be 'OpenAI.Codex_1.10.0.0_x64__2p2nqsd0c76g0.msix'
            $set.Url | Should -Be 'https://delivery.example.test/filestreamingservice/files/45?a=1&b=2'
            $set.Dependencies.Name | Should -Be @('Microsoft.VCLibs.140.00_14.0.33519.0_x64__8wekyb3d8bbwe.appx',
                'Microsoft.UI.Xaml.2.8_8.2310.30001.0_neutral__8wekyb3d8bbwe.appxbundle',
                'Microsoft.VCLibs.140.00.UWPDesktop_14.0.33728.0_x64__8wekyb3d8bbwe.appx')
            $request = $global:Requests[0]
            $request.Uri | Should -Be 'https://resolver.example.test/tools/api/GetFiles'
            $request.Method | Should -Be 'Post'
            $request.Body | Should -Be ('type=url&url=' + [uri]::EscapeDataString($script:Listing) + '&ring=Retail&lang=')
            $request.Headers.Origin | Should -Be 'https://resolver.example.test'
            $request.Headers.Referer | Should -Be 'https://resolver.example.test/tools/'
            $request.Timeout | Should -Be 60
        }

        It 'fails with <Expected>' -ForEach @(
            @{ Answer = '  '; Expected = 'MSIX link resolver returned an empty response.' }
            @{ Answer = '<table><tr><td>nothing</td></tr></table>'; Expected = 'No MSIX/AppX links were found in the resolver response.' }
            @{ Answer = 'arm64'; Expected = 'No ChatGPT MSIX link matched this Windows architecture: x64.' }
        ) {
            $global:Answer = $Answer
            if ($Answer -eq 'arm64') { $global:Answer = Get-Row 'OpenAI.Codex_2.0.0.0_arm64__2p2nqsd0c76g0.msix' }
            { Resolve-CodexMsixPackageSet $script:Listing } | Should -Throw -ExpectedMessage $Expected
        }
    }
}

Describe 'Elevated installation' {
    BeforeAll {
        # The scripts run from a folder of their own, as they do from the work folder.
        $script:Folder = Join-Path $TestDrive 'work'
        $null = New-Item -ItemType Directory -Path $script:Folder
        foreach ($name in @('install-appx-elevated.ps1', 'app-download.ps1', 'elevation.ps1')) {
            Copy-Item -LiteralPath (Join-Path $script:Source $name) -Destination $script:Folder
        }
        $script:Helper = Join-Path $script:Folder 'install-appx-elevated.ps1'
        $script:Package = Join-Path $TestDrive 'Codex.msix'
        $script:Dependency = Join-Path $TestDrive 'Microsoft.VCLibs.appx'
        Set-Content -LiteralPath $script:Package, $script:Dependency -Value 'signed'
        $script:ProgramData = Join-Path $TestDrive 'programdata'
        $null = New-Item -ItemType Directory -Path $script:ProgramData
        # The elevated side's functions, here in this process; its first stage
        # is proven apart, in a real child, under 'Elevated first stage'.
        foreach ($name in @('app-download.ps1', 'app-lifecycle.ps1', 'codex-install-processes.ps1', 'microsoft-package.ps1',
                'elevated-worker.ps1')) {
            . (Join-Path $script:Source $name)
        }

        $global:Fake = @{ Me = 'S-1-5-21-1000'; ProgramData = $script:ProgramData; Dependency = $script:Dependency }
        # The elevated start: what the first stage would find about the
        # account, else the call it ends with, run here as the worker.
        Mock Start-QuorvelRunAs {
            $global:Fake.StartInfo = $StartInfo
            if ($null -ne $global:Fake.BeforeStart) { & $global:Fake.BeforeStart }
            $encoded = $StartInfo.Arguments.Substring($StartInfo.Arguments.LastIndexOf(' ') + 1)
            $global:Fake.Stage = [System.Text.Encoding]::Unicode.GetString([System.Convert]::FromBase64String($encoded))
            if ($global:Fake.WorkerSid -ne $global:Fake.Me) {
                $code = 201
            } elseif (-not $global:Fake.Elevated) {
                $code = 202
            } else {
                $call = [regex]::Match($global:Fake.Stage, '(?m)^exit \(\[int\]@\((.*)\)\[-1\]\)\s*$').Groups[1].Value
                $global:Fake.InWorker = $true
                try { $code = & ([scriptblock]::Create($call)) 6> $null } finally { $global:Fake.InWorker = $false }
            }
            $process = [pscustomobject]@{ ExitCode = $code; Handle = 1 }
            $process | Add-Member -MemberType ScriptMethod -Name WaitForExit -Value { param($Milliseconds) $true }
            $process
        }
        Mock Get-QuorvelCurrentSid { if ($global:Fake.InWorker) { $global:Fake.WorkerSid } else { $global:Fake.Me } }
        Mock Get-QuorvelWindowsPowerShell { (Get-Process -Id $PID).Path }
        Mock Get-QuorvelProtectedRoot { $global:Fake.ProgramData }
        Mock New-QuorvelDirectory {
            $global:Fake.Protected = $Path
            $global:Fake.ProtectedSddl = $Sddl
            $null = New-Item -ItemType Directory -Path $Path
        }
        # A folder made first by someone else is theirs: it is left, not removed.
        Mock Test-QuorvelDirectoryProtected {
            if (-not $global:Fake.FolderOurs) { Remove-Item -LiteralPath $Path -Recurse }
            $global:Fake.FolderOurs
        }
        # A package passes only as signed, and only as a copy in the protected folder.
        Mock Assert-MicrosoftAppPackage {
            $global:Fake.Checked.Add([pscustomobject]@{ Path = $Path; Codex = [bool]$Codex })
            if (-not $Path.StartsWith($global:Fake.Protected)) { throw 'checked outside the protected folder' }
            if ((Get-Content -LiteralPath $Path -Raw).Trim() -ne 'signed') { throw '官方应用包签名校验失败，已停止安装：x' }
        }
        Mock Start-QuorvelAppxServices { }
        Mock Stop-QuorvelCodexForInstall {
            if ($null -ne $global:Fake.StopError) { throw $global:Fake.StopError }
            $global:Fake.Stops++
        }
        Mock Start-Sleep { }
        Mock Install-QuorvelAppxPackage {
            $global:Fake.Installs.Add([pscustomobject]@{ Path = $Path; Dependencies = $Dependencies
                    Contents = @(@($Path) + $Dependencies | ForEach-Object { (Get-Content -LiteralPath $_ -Raw).Trim() }) })
            if ($global:Fake.InstallErrors.Count -gt 0) {
                $failure = $global:Fake.InstallErrors[0]
                $global:Fake.InstallErrors.RemoveAt(0)
                throw $failure
            }
        }
        function Invoke-Helper([string[]]$Dependencies = @()) {
            $global:LASTEXITCODE = -1
            # One argument per dependency, as a "-File" command line passes them.
            if ($Dependencies.Count -gt 0) {
                $output = & $script:Helper -PackagePath $script:Package -DependencyPath @Dependencies *>&1 | Out-String
            } else {
                $output = & $script:Helper -PackagePath $script:Package *>&1 | Out-String
            }
            return [pscustomobject]@{ Code = $LASTEXITCODE; Output = $output }
        }
        function New-InUse([string]$Message = 'Deployment failed with HRESULT: 0x80073D02') {
            New-Object System.Management.Automation.RuntimeException('Install failed',
                (New-Object System.Runtime.InteropServices.COMException($Message, -2147009278)))
        }
        # A request folder as an earlier version made it, put back as a link
        # to a folder of the user's choosing, whose request names another file.
        function Set-RequestLink {
            $global:Fake.LinkTarget = Join-Path $TestDrive ('elsewhere-' + [guid]::NewGuid().ToString('N'))
            $null = New-Item -ItemType Directory -Path $global:Fake.LinkTarget
            $planted = Join-Path $global:Fake.LinkTarget 'Planted.msix'
            Set-Content -LiteralPath $planted -Value 'signed'
            $request = '{"sid":"S-1-5-21-1000","package":' + (ConvertTo-Json $planted) + ',"dependencies":[]}'
            [System.IO.File]::WriteAllText((Join-Path $global:Fake.LinkTarget 'request.json'), $request)
            $made = @(Get-ChildItem -LiteralPath $env:TEMP -Filter 'Quorvel-Appx-*')
            $names = @($made | ForEach-Object { $_.Name })
            if ($names.Count -eq 0) { $names = @('Quorvel-Appx-' + [guid]::NewGuid().ToString('N')) }
            foreach ($folder in $made) { Remove-Item -LiteralPath $folder.FullName -Recurse -Force }
            foreach ($name in $names) {
                $null = New-Item -ItemType SymbolicLink -Path (Join-Path $env:TEMP $name) -Target $global:Fake.LinkTarget
            }
        }
    }
    BeforeEach {
        $script:SavedTemp = $env:TEMP
        $env:TEMP = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $null = New-Item -ItemType Directory -Path $env:TEMP
        Set-Content -LiteralPath $script:Package, $script:Dependency -Value 'signed'
        $global:Fake.WorkerSid = $global:Fake.Me
        $global:Fake.Elevated = $true
        $global:Fake.FolderOurs = $true
        $global:Fake.InWorker = $false
        $global:Fake.BeforeStart = $null
        $global:Fake.Protected = $null
        $global:Fake.Stops = 0
        $global:Fake.StopError = $null
        $global:Fake.Checked = New-Object System.Collections.Generic.List[object]
        $global:Fake.Installs = New-Object System.Collections.Generic.List[object]
        $global:Fake.InstallErrors = New-Object System.Collections.Generic.List[object]
    }
    AfterEach {
        # Neither the request folder nor the protected copies outlive the run.
        @(Get-ChildItem -LiteralPath $env:TEMP) | Should -BeNullOrEmpty
        @(Get-ChildItem -LiteralPath $script:ProgramData) | Should -BeNullOrEmpty
        $env:TEMP = $script:SavedTemp
    }
    AfterAll { Remove-Variable -Name Fake -Scope Global }

    It 'installs checked copies from a folder only SYSTEM and Administrators can write' {
        $run = Invoke-Helper @($script:Dependency, $script:Package)
        $run.Code | Should -Be 0 -Because $run.Output
        $run.Output | Should -Match '\[安装\] Codex 安装完成。'
        # The elevated process gets a first stage on its command line, no script
        # file; the account and the packages come in it, nothing through TEMP.
        $global:Fake.StartInfo.Verb | Should -Be 'runas'
        $global:Fake.StartInfo.FileName | Should -Be (Get-Process -Id $PID).Path
        $global:Fake.StartInfo.Arguments | Should -Match '^-NoLogo -NoProfile -NonInteractive -EncodedCommand [A-Za-z0-9+/]+=*$'
        $global:Fake.Stage | Should -Match ([regex]::Escape("-cne 'S-1-5-21-1000'"))
        $global:Fake.Stage | Should -Match ([regex]::Escape("Combine('" + $script:Folder + "'"))
        $global:Fake.Stage | Should -Match ([regex]::Escape("Invoke-QuorvelAppxWorker -UserSid 'S-1-5-21-1000' -Package '" + $script:Package +
                "' -Dependencies @('" + $script:Dependency + "', '" + $script:Package + "')"))
        # Owner and access list are given when the folder is made, under ProgramData.
        $global:Fake.ProtectedSddl | Should -BeExactly 'O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
        (Split-Path -Parent $global:Fake.Protected) | Should -Be $script:ProgramData
        (Split-Path -Leaf $global:Fake.Protected) | Should -Match '^Quorvel-Elevated-[0-9a-f]{32}$'
        $copies = @('0-Codex.msix', '1-Microsoft.VCLibs.appx', '2-Codex.msix') | ForEach-Object { Join-Path $global:Fake.Protected $_ }
        @($global:Fake.Checked | ForEach-Object { $_.Path }) | Should -Be $copies
        @($global:Fake.Checked | ForEach-Object { $_.Codex }) | Should -Be @($true, $false, $false)
        $global:Fake.Installs.Count | Should -Be 1
        $global:Fake.Installs[0].Path | Should -Be $copies[0]
        $global:Fake.Installs[0].Dependencies | Should -Be $copies[1..2]
        $global:Fake.Stops | Should -Be 1
    }

    It 'installs nothing when <Case>' -ForEach @(
        @{ Case = 'the elevation prompt is declined'
            # .NET throws Win32Exception 1223; PowerShell wraps what a method throws.
            Start = { [System.Runtime.ExceptionServices.ExceptionDispatchInfo]::Capture((New-Object System.ComponentModel.Win32Exception(1223))).Throw() }
            Word = 'QUORVEL_UAC_CANCELLED: 已取消管理员授权，Codex 安装已停止。重新运行可重试。' }
        @{ Case = 'the start fails otherwise'
            Start = { [System.Runtime.ExceptionServices.ExceptionDispatchInfo]::Capture((New-Object System.ComponentModel.Win32Exception(2))).Throw() }
            Word = 'QUORVEL_UAC_LAUNCH_FAILED' }
        @{ Case = 'the start fails as Start-Process reports a declined prompt'
            Start = { throw (New-Object System.InvalidOperationException('This command cannot be run due to the error: The operation was canceled by the user.')) }
            Word = 'QUORVEL_UAC_LAUNCH_FAILED' }
        @{ Case = 'another account approves'; Start = { $global:Fake.WorkerSid = 'S-1-5-21-2000' }
            Word = 'QUORVEL_UAC_USER_MISMATCH: 授权使用了另一个 Windows 帐号。' }
        @{ Case = 'the worker is not elevated'; Start = { $global:Fake.Elevated = $false }
            Word = 'QUORVEL_UAC_INSTALL_FAILED: Codex 安装失败：Windows 未授予管理员权限。' }
        @{ Case = 'a package is removed while the prompt is open'
            Start = { Remove-Item -LiteralPath $global:Fake.Dependency }
            Word = 'QUORVEL_UAC_INSTALL_FAILED: Codex 安装失败：安装包在授权期间被移除或类型不符。' }
        @{ Case = 'a package is swapped while the prompt is open'
            Start = { Set-Content -LiteralPath $global:Fake.Dependency -Value 'swapped' }
            Word = 'QUORVEL_UAC_INSTALL_FAILED: Codex 安装失败：安装包在授权期间未通过官方签名和身份校验。' }
        @{ Case = 'someone else made the protected folder first'; Start = { $global:Fake.FolderOurs = $false }
            Word = 'QUORVEL_UAC_INSTALL_FAILED: Codex 安装失败：无法准备受保护的安装目录或安装服务。' }
        @{ Case = 'a Codex process of unknown owner runs'; Start = { $global:Fake.StopError = '无法确认 Codex 进程所属用户，已停止安装。' }
            Word = 'QUORVEL_UAC_INSTALL_FAILED: 无法确认 Codex 进程所属用户，已停止安装。' }
        @{ Case = 'Codex does not exit'; Start = { $global:Fake.StopError = 'Codex 后台进程仍未退出，已停止安装。请保存工作后检查其他登录会话。' }
            Word = 'QUORVEL_UAC_INSTALL_FAILED: Codex 后台进程仍未退出，已停止安装。请保存工作后检查其他登录会话。' }
    ) {
        $global:Fake.BeforeStart = $Start
        $run = Invoke-Helper @($script:Dependency)
        $run.Code | Should -Be 1
        $run.Output | Should -Match ([regex]::Escape('[错误] ') + '.*' + [regex]::Escape($Word))
        $global:Fake.Installs.Count | Should -Be 0
        $global:Fake.Stops | Should -Be 0
    }

    It 'tries again once after files in use, without a new download' {
        $global:Fake.InstallErrors.Add((New-InUse))
        $run = Invoke-Helper
        $run.Code | Should -Be 0
        $global:Fake.Installs.Count | Should -Be 2
        $global:Fake.Stops | Should -Be 2
        Should -Invoke Start-Sleep -Times 1 -Exactly -ParameterFilter { $Seconds -eq 2 }
    }

    It 'recognises files in use from <Case> alone' -ForEach @(
        @{ Case = 'the error text'; Failure = { New-Object System.Exception('Deployment failed, error 0x80073D02: in use') } }
        @{ Case = 'the HRESULT'; Failure = { New-InUse 'The process cannot access the file.' } }
    ) {
        $global:Fake.InstallErrors.Add((& $Failure))
        (Invoke-Helper).Code | Should -Be 0
        $global:Fake.Installs.Count | Should -Be 2
    }

    # The Windows error comes back as the exit code, and from there in words.
    It 'ends with the Windows error of <Case>' -ForEach @(
        @{ Case = 'files in use three times'; Errors = { 1..4 | ForEach-Object { New-InUse } }; Installs = 3; Code = -2147009278
            Text = 'Windows 错误：0x80073D02（Codex 仍在运行，文件被占用）' }
        @{ Case = 'an error code only in the text'; Errors = { New-Object System.Exception('Deployment failed with HRESULT: 0x80073CF3, dependency') }
            Installs = 1; Code = -2147009293; Text = 'Windows 错误：0x80073CF3（缺少依赖包，或依赖包的版本不符）' }
        @{ Case = 'an unknown code inside a wrapper'; Installs = 1; Code = -2147009295; Text = 'Windows 错误：0x80073CF1'
            Errors = { New-Object System.Management.Automation.RuntimeException('Install failed',
                    (New-Object System.Runtime.InteropServices.COMException('failed', -2147009295))) } }
    ) {
        foreach ($failure in @(& $Errors)) { $global:Fake.InstallErrors.Add($failure) }
        $run = Invoke-Helper
        $run.Code | Should -Be $Code -Because $run.Output
        $global:Fake.Installs.Count | Should -Be $Installs
        $run.Output | Should -Match ([regex]::Escape('[错误] QUORVEL_UAC_INSTALL_FAILED: Codex 安装失败。' + $Text) + '\r?\n')
    }

    It 'refuses <Case> in the worker' -ForEach @(
        @{ Case = 'a missing package'; File = 'missing.msix' }
        @{ Case = 'another file type'; File = 'Codex.exe' }
    ) {
        $path = Join-Path $TestDrive $File
        if ($File -eq 'Codex.exe') { Set-Content -LiteralPath $path -Value 'x' }
        $run = Invoke-Helper @($path)
        $run.Code | Should -Be 1
        $run.Output | Should -Match 'Codex 安装失败：安装包在授权期间被移除或类型不符。'
        $global:Fake.Installs.Count | Should -Be 0
    }

    It 'fails when the elevated side ends with a code of its own' {
        Mock Invoke-QuorvelAppxWorker { 1 }
        $run = Invoke-Helper
        $run.Code | Should -Be 1
        $run.Output | Should -Match 'QUORVEL_UAC_INSTALL_FAILED: 管理员安装进程未返回结果'
    }

    It 'reads nothing from and writes nothing through a request folder put back as a link' {
        $global:Fake.BeforeStart = { Set-RequestLink }
        $run = Invoke-Helper
        @(Get-ChildItem -LiteralPath $global:Fake.LinkTarget | ForEach-Object { $_.Name }) | Should -Be @('Planted.msix', 'request.json')
        @($global:Fake.Checked | ForEach-Object { Split-Path -Leaf $_.Path }) | Should -Be @('0-Codex.msix')
        $run.Code | Should -Be 0
        Get-ChildItem -LiteralPath $env:TEMP -Filter 'Quorvel-Appx-*' | ForEach-Object { Remove-Item -LiteralPath $_.FullName -Force }
    }

    It 'never writes into a file that exists, and refuses an existing protected folder' {
        $folder = Join-Path $TestDrive 'copies'
        $null = New-Item -ItemType Directory -Path $folder
        Set-Content -LiteralPath (Join-Path $folder 'taken.msix') -Value 'planted'
        { Copy-QuorvelToProtected -Source $script:Package -Folder $folder -Name 'taken.msix' } | Should -Throw
        (Get-Content -LiteralPath (Join-Path $folder 'taken.msix') -Raw).Trim() | Should -Be 'planted'
        (Get-Content -LiteralPath (Copy-QuorvelToProtected -Source $script:Package -Folder $folder -Name 'new.msix') -Raw).Trim() |
            Should -Be 'signed'
        Remove-Item -LiteralPath $folder -Recurse
        Mock Test-Path { $true } -ParameterFilter { $LiteralPath -like '*Quorvel-Elevated-*' }
        { New-QuorvelProtectedFolder } | Should -Throw 'The protected installation folder already exists.'
        Should -Invoke New-QuorvelDirectory -Times 0 -Exactly
    }
}

Describe 'Protected folder as Windows reads it back' {
    BeforeAll {
        . (Join-Path $script:Source 'elevated-worker.ps1')
        # The read-back as the worker makes it, running as the user who asked.
        Mock Get-Acl { [pscustomobject]@{ Sddl = $script:Sddl } }
        Mock Get-QuorvelCurrentSid { 'S-1-5-21-1000' }
    }

    It '<Case>: <Want>' -ForEach @(
        @{ Case = 'ours, with the flags Windows adds'; Want = $true; Sddl = 'O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)' }
        # "Default owner: object creator", or a folder the user made first.
        @{ Case = 'owned by the user'; Want = $false; Sddl = 'O:S-1-5-21-1000G:S-1-5-21-1000D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)' }
        @{ Case = 'SIDs written out'; Want = $true; Sddl = 'O:S-1-5-32-544D:PAI(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)' }
        @{ Case = 'made first by another user with our list'; Want = $false; Sddl = 'O:S-1-5-21-2000G:S-1-5-21-2000D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)' }
        @{ Case = 'inheriting ProgramData''s entries'; Want = $false; Sddl = 'O:BAD:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIID;0x1200a9;;;BU)' }
        @{ Case = 'one more user allowed'; Want = $false; Sddl = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;S-1-5-21-2000)' }
        @{ Case = 'creators allowed'; Want = $false; Sddl = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)' }
        @{ Case = 'no access list read'; Want = $false; Sddl = 'O:BA' }
    ) {
        $script:Sddl = $Sddl
        Test-QuorvelDirectoryProtected -Path 'C:\ProgramData\Quorvel-Elevated-0' | Should -Be $Want
    }
}

Describe 'Elevated first stage' {
    BeforeAll {
        . (Join-Path $script:Source 'app-download.ps1')
        . (Join-Path $script:Source 'elevation.ps1')
        $script:Pwsh = Join-Path $PSHOME 'pwsh'
        $script:Names = @('app-download.ps1', 'app-lifecycle.ps1', 'codex-install-processes.ps1', 'microsoft-package.ps1',
            'elevated-worker.ps1')
        # Only the Windows identity is replaced: pwsh on Linux has none.
        function Invoke-Stage([string]$Folder, [string]$Sid = 'S-1-5-21-1000', [bool]$Admin = $true) {
            $stage = New-QuorvelFirstStage -Sid 'S-1-5-21-1000' -Folder $Folder -Call '(Get-Command Invoke-QuorvelAppxWorker).Count * 42'
            foreach ($pair in @(@('[System.Security.Principal.WindowsIdentity]::GetCurrent()', "[pscustomobject]@{ User = [pscustomobject]@{ Value = '$Sid' } }"),
                    @('[System.Security.Principal.WindowsPrincipal]::new($me).IsInRole([System.Security.Principal.WindowsBuiltInRole]::Administrator)', "`$$Admin"))) {
                ([regex]::Matches($stage, [regex]::Escape($pair[0]))).Count | Should -Be 1
                $stage = $stage.Replace($pair[0], $pair[1])
            }
            $encoded = [System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($stage))
            & $script:Pwsh -NoLogo -NoProfile -NonInteractive -EncodedCommand $encoded *> $null
            return $LASTEXITCODE
        }
        # The work folder as the program writes it: every .ps1 with a byte-order mark.
        function New-WorkFolder {
            $folder = Join-Path $TestDrive ([guid]::NewGuid().ToString('N') + ' 用户 & ^''x''')
            $null = New-Item -ItemType Directory -Path $folder
            foreach ($name in $script:Names) {
                $bytes = [System.IO.File]::ReadAllBytes((Join-Path $script:Source $name))
                if ($bytes[0] -ne 0xEF) { $bytes = [byte[]](0xEF, 0xBB, 0xBF) + $bytes }
                [System.IO.File]::WriteAllBytes((Join-Path $folder $name), $bytes)
            }
            return $folder
        }
    }

    It 'carries the digests of the helpers as built' {
        $entries = $QuorvelElevatedScripts.Split(';')
        @($entries | ForEach-Object { $_.Split(':')[0] }) | Should -Be $script:Names
        foreach ($entry in $entries) {
            $name, $digest = $entry.Split(':')
            $bytes = [System.IO.File]::ReadAllBytes((Join-Path $script:Source $name))
            $skip = 0
            if ($bytes[0] -eq 0xEF) { $skip = 3 }
            $actual = -join ([System.Security.Cryptography.SHA256]::Create().ComputeHash($bytes, $skip, $bytes.Length - $skip) |
                    ForEach-Object { $_.ToString('x2') })
            $digest | Should -BeExactly $actual -Because $name
        }
    }

    It 'exits <Code> when <Case>' -ForEach @(
        @{ Case = 'the helpers are as built'; Code = 42; Change = {} }
        @{ Case = 'one byte of a helper changed'; Code = 203; Change = {
                param($Folder)
                $path = Join-Path $Folder 'elevated-worker.ps1'
                $bytes = [System.IO.File]::ReadAllBytes($path)
                $bytes[$bytes.Length - 2] = $bytes[$bytes.Length - 2] -bxor 1
                [System.IO.File]::WriteAllBytes($path, $bytes) } }
        @{ Case = 'a helper is missing'; Code = 203; Change = { param($Folder) Remove-Item -LiteralPath (Join-Path $Folder 'app-lifecycle.ps1') } }
        # Another administrator could not read the user's folder: nothing is read.
        @{ Case = 'another account runs it, before reading anything'; Code = 201; Account = 'S-1-5-21-2000'
            Change = { param($Folder) Remove-Item -LiteralPath $Folder -Recurse } }
        @{ Case = 'it is not elevated'; Code = 202; Elevated = $false; Change = {} }
    ) {
        $folder = New-WorkFolder
        & $Change $folder
        $runAs = 'S-1-5-21-1000'
        if ($Account) { $runAs = $Account }
        Invoke-Stage -Folder $folder -Sid $runAs -Admin ($Elevated -ne $false) | Should -Be $Code
    }

    It 'fits the command line up to its limit, counted in UTF-16 units, and refuses one unit more' {
        $powershell = 'C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe'
        # A deep work folder under a Chinese profile name is far from the limit.
        $deep = 'C:\Users\' + ('用户' * 60) + '\AppData\Local\Quorvel\CodexUpdate\Quorvel-CodexUpdate-' + ('a' * 40)
        $packages = @('OpenAI.Codex_26.1210.1.0_x64__2p2nqsd0c76g0.msix', 'Microsoft.VCLibs.140.00.UWPDesktop_14.0.33728.0_x64__8wekyb3d8bbwe.appx',
            'Microsoft.WindowsAppRuntime.1.6_6000.401.2352.0_x64__8wekyb3d8bbwe.msix', 'Microsoft.UI.Xaml.2.8_8.2310.30001.0_x64__8wekyb3d8bbwe.appx') |
            ForEach-Object { ConvertTo-QuorvelLiteral ($deep + '\Quorvel-CodexUpdate-Data-' + ('b' * 32) + '\' + $_) }
        $call = 'Invoke-QuorvelAppxWorker -UserSid ''S-1-5-21-1-2-3-1001'' -Package ' + $packages[0] + ' -Dependencies @(' + ($packages[1..3] -join ', ') + ')'
        (New-QuorvelElevatedCommand $powershell (New-QuorvelFirstStage 'S-1-5-21-1-2-3-1001' $deep $call)).Line.Length | Should -BeLessThan 16000
        # Grow the folder one unit at a time until the line no longer fits.
        $fits = $null
        for ($pad = 9000; $pad -lt 12000; $pad++) {
            $stage = New-QuorvelFirstStage 'S-1-5-21-1000' ('C:\' + ('x' * $pad)) '0'
            try { $fits = New-QuorvelElevatedCommand $powershell $stage } catch { $refused = $_; break }
        }
        $refused.Exception.Message | Should -Match '^QUORVEL_UAC_LAUNCH_FAILED'
        $fits.Line.Length | Should -BeLessOrEqual 32766
        $fits.Line.Length | Should -BeGreaterThan (32766 - 8)
        $encoded = [System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($stage))
        ('"' + $powershell + '" -NoLogo -NoProfile -NonInteractive -EncodedCommand ' + $encoded).Length | Should -BeGreaterThan 32766
    }
}

Describe 'Stop-QuorvelCodexForInstall' {
    BeforeAll {
        Remove-Item -Path function:global:Stop-QuorvelCodexForInstall
        . (Join-Path $script:Source 'app-download.ps1')
        . (Join-Path $script:Source 'app-lifecycle.ps1')
        . (Join-Path $script:Source 'codex-install-processes.ps1')
        $script:Parent = 'C:\Program Files\WindowsApps'
        $script:Root = $script:Parent + '\OpenAI.Codex_1.0.10.0_x64__2p2nqsd0c76g0'
        $global:Procs = New-Object System.Collections.Generic.List[object]
        function Add-Proc([string]$Path, [string]$Owner = 'S-1-5-21-1000', [switch]$Stubborn, [switch]$Unreadable) {
            $global:Procs.Add([pscustomobject]@{ ProcessId = 100 + $global:Procs.Count; ExecutablePath = $Path
                    Owner = $Owner; CreationDate = [datetime]'2026-12-14'; Alive = $true; Stubborn = [bool]$Stubborn
                    Unreadable = [bool]$Unreadable; Stops = 0 })
        }
        Mock Get-AppxPackage {
            [pscustomobject]@{ Name = 'OpenAI.Codex'; PackageFamilyName = 'OpenAI.Codex_2p2nqsd0c76g0'; InstallLocation = $script:Root }
            [pscustomobject]@{ Name = 'OpenAI.Codex'; PackageFamilyName = 'OpenAI.Codex_other'; InstallLocation = 'D:\Impostor' }
        }
        Mock Get-CimInstance {
            $alive = @($global:Procs | Where-Object { $_.Alive })
            if ($Filter -match '^ProcessId=(\d+)$') { $alive = @($alive | Where-Object { $_.ProcessId -eq [int]$Matches[1] }) }
            $alive
        }
        Mock Invoke-CimMethod {
            if ($InputObject.Unreadable) { throw 'access denied' }
            [pscustomobject]@{ ReturnValue = 0; Sid = $InputObject.Owner }
        }
        Mock Get-Process { $global:Procs | Where-Object { $_.Alive -and $Id -contains $_.ProcessId } }
        Mock Stop-Process {
            $found = $global:Procs | Where-Object { $Id -contains $_.ProcessId }
            $found.Stops++
            if (-not $found.Stubborn) { $found.Alive = $false }
        }
        Mock Start-Sleep { }
    }
    BeforeEach { $global:Procs.Clear() }
    AfterAll { Remove-Variable -Name Procs -Scope Global }

    It 'stops the user''s Codex, also an older version beside it, and leaves the rest alone' {
        Add-Proc ($script:Root + '\app\ChatGPT.exe')
        Add-Proc ($script:Parent + '\OpenAI.Codex_1.0.9.0_x64__2p2nqsd0c76g0\app\resources\codex.exe')
        Add-Proc ($script:Root + '\app\ChatGPT.exe') -Owner 'S-1-5-21-2000'
        Add-Proc ($script:Parent + '\OpenAI.Codex.Evil_1.0.9.0_x64__2p2nqsd0c76g0\app\x.exe')
        Add-Proc ($script:Parent + '\OpenAI.Codex_1.0.9.0_x64__2p2nqsd0c76g0x\x.exe')
        Add-Proc 'C:\Windows\explorer.exe'
        Stop-QuorvelCodexForInstall -UserSid 'S-1-5-21-1000' 6> $null
        $global:Procs.Stops | Should -Be @(1, 1, 0, 0, 0, 0)
    }

    It 'fails when <Case>' -ForEach @(
        @{ Case = 'the owner of a running Codex process cannot be read'; Unreadable = $true; Stubborn = $false
            Expected = '无法确认 Codex 进程所属用户，已停止安装。'; Stops = 0 }
        @{ Case = 'Codex does not exit within 20 rounds'; Unreadable = $false; Stubborn = $true
            Expected = 'Codex 后台进程仍未退出，已停止安装。请保存工作后检查其他登录会话。'; Stops = 20 }
    ) {
        Add-Proc ($script:Root + '\app\ChatGPT.exe') -Unreadable:$Unreadable -Stubborn:$Stubborn
        { Stop-QuorvelCodexForInstall -UserSid 'S-1-5-21-1000' 6> $null } | Should -Throw -ExpectedMessage $Expected
        $global:Procs[0].Stops | Should -Be $Stops
    }

    It 'leaves a process whose id was taken by another program between listing and stop' {
        Add-Proc ($script:Root + '\app\ChatGPT.exe')
        Mock Get-CimInstance -ParameterFilter { $Filter -match '^ProcessId=' } {
            $global:Procs[0].Alive = $false
            [pscustomobject]@{ ProcessId = $global:Procs[0].ProcessId; ExecutablePath = $script:Root + '\app\ChatGPT.exe'
                Owner = 'S-1-5-21-1000'; CreationDate = [datetime]'2026-12-15'; Unreadable = $false }
        }
        Stop-QuorvelCodexForInstall -UserSid 'S-1-5-21-1000' 6> $null
        $global:Procs[0].Stops | Should -Be 0
    }
}
